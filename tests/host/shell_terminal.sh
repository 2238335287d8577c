#!/bin/bash
# The interactive shell on a real terminal: nimb-host runs under tmux with a
# script image that starts the shell; keys go in with send-keys and the
# screen is read back with capture-pane.
# Usage: shell_terminal.sh NIMB_HOST SOURCE_DIR
set -euo pipefail

nimb_host=$1
source_dir=$2
"$source_dir/tools/install-deps.sh" tmux >/dev/null

work=$(mktemp -d)
socket="nimb-shell-test-$$"
tmux_() { tmux -L "$socket" "$@"; }
cleanup() {
	tmux_ kill-server 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# The value the built-in "buildarch" setting gives.
buildarch=$(sed -n 's/.*buildarch_fetch.*fetch_text("\([^"]*\)".*/\1/p' "$source_dir/src/core/builtin_settings.cpp")
[ -n "$buildarch" ] || { echo "cannot find the buildarch value"; exit 1; }

printf '#!nimb\nshell\n' >"$work/start.nimb"
tmux_ -f /dev/null new-session -d -x 100 -y 30 \
	"'$nimb_host' '$work/start.nimb'; echo \$? >'$work/status'; sleep 30"

screen() { tmux_ capture-pane -p -t 0; }
# Waits until the screen has a line matching the pattern (grep -E, whole
# line) the given number of times.
wait_for() {
	local pattern=$1 count=${2:-1}
	for _ in $(seq 100); do
		if [ "$(screen | grep -cxE -- "$pattern" || true)" -ge "$count" ]; then
			return 0
		fi
		sleep 0.1
	done
	echo "timed out waiting for /$pattern/ x$count; the screen:"
	screen
	exit 1
}
keys() { tmux_ send-keys -t 0 "$@"; }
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
for _ in $(seq 100); do
	[ -s "$work/status" ] && break
	sleep 0.1
done
if screen | grep -qx 'never'; then
	echo "the abandoned line ran"
	screen
	exit 1
fi
status=$(cat "$work/status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
	echo "nimb-host ended with status $status; the screen:"
	screen
	exit 1
fi
echo "shell terminal test passed"
