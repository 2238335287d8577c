#!/bin/bash
# The interactive shell on a real terminal: nimb-host runs under tmux with a
# script image that starts the shell; keys go in with send-keys and the
# screen is read back with capture-pane.
# Usage: shell_terminal.sh NIMB_HOST SOURCE_DIR
. "$(dirname "$0")/terminal.sh" "$1" "$2" shell

# The value the built-in "buildarch" setting gives.
buildarch=$(sed -n 's/.*buildarch_fetch.*fetch_text("\([^"]*\)".*/\1/p' "$source_dir/src/core/builtin_settings.cpp")
[ -n "$buildarch" ] || { echo "cannot find the buildarch value"; exit 1; }

printf '#!nimb\nshell\n' >"$work/start.nimb"
start_terminal 100 30 "$work/start.nimb"

# Home and End as the firmware console reports them (ESC [ H, ESC [ F); a
# terminal's own Home and End (ESC [ 1 ~, ESC [ 4 ~) are other keys.
home=$'\e[H'
end=$'\e[F'

# (capture-pane drops trailing blanks)
wait_for 'Nimb>'

# Typed with a mistake mended by the cursor keys: "wrld" becomes "world".
keys -l 'echo wrld'
keys Left Left Left
keys -l 'o'
keys Enter
wait_for 'Nimb> echo world'
wait_for 'world'

# The line comes back from the history and is edited at its end.
keys Up
keys -l "$end"
keys BSpace BSpace BSpace BSpace BSpace
keys -l '${buildarch}'
keys Enter
wait_for 'Nimb> echo \$\{buildarch\}'
wait_for "$buildarch"

# Two steps back is the first line again; then Home, Ctrl-K and Ctrl-A.
keys Up Up Enter
wait_for 'world' 2
keys -l 'junk'
keys -l "$home"
keys C-k
keys -l 'done'
keys C-a
keys -l 'echo '
keys Enter
wait_for 'done'

# Ctrl-C abandons a line; exit leaves the shell and the program.
keys -l 'echo never'
keys C-c
keys -l 'exit 0'
keys Enter
wait_exit
if screen | grep -qx 'never'; then
	echo "the abandoned line ran"
	screen
	exit 1
fi
check_exit
echo "shell terminal test passed"
