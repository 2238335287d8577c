#!/bin/bash
# Menus, the login form and the settings editor on a real terminal:
# nimb-host runs a script under tmux; keys go in with send-keys and the
# screen is read back with capture-pane.
# Usage: menu_terminal.sh NIMB_HOST SOURCE_DIR
set -euo pipefail

nimb_host=$1
source_dir=$2
"$source_dir/tools/install-deps.sh" tmux >/dev/null

work=$(mktemp -d)
socket="nimb-menu-test-$$"
tmux_() { tmux -L "$socket" "$@"; }
cleanup() {
	tmux_ kill-server 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/menu.nimb" <<'SCRIPT'
#!nimb
menu Terminal menu test
item --key a first First item
item --gap -- A gap
item --key b second Second item
choose picked
echo picked=${picked}
login
show username
show password
config
show hostname
exit 0
SCRIPT
# Everything the program sends is logged too: the lines that the screens
# wipe, and proof that the password never reaches the terminal.
tmux_ -f /dev/null new-session -d -x 80 -y 25 \
	"while [ ! -e '$work/go' ]; do sleep 0.05; done; '$nimb_host' '$work/menu.nimb'; echo \$? >'$work/status'; sleep 30"
tmux_ pipe-pane -t 0 -o "cat >>'$work/log'"
touch "$work/go"

screen() { tmux_ capture-pane -p -t 0; }
# Waits until the screen has a line matching the pattern (grep -E, whole
# line).
wait_for() {
	local pattern=$1
	for _ in $(seq 100); do
		if screen | grep -qxE -- "$pattern"; then
			return 0
		fi
		sleep 0.1
	done
	echo "timed out waiting for /$pattern/; the screen:"
	screen
	exit 1
}
keys() { tmux_ send-keys -t 0 "$@"; }
down=$'\e[B'

# Down skips the gap line.
wait_for ' *Terminal menu test'
wait_for ' *First item'
keys -l "$down"
keys Enter

# The password is shown only as stars.
wait_for ' *Username:'
keys -l 'alice'
keys Enter
keys -l 'pw123'
wait_for ' *\*\*\*\*\*_+'
if screen | grep -q 'pw123'; then
	echo "the password is on the screen"
	screen
	exit 1
fi
keys Enter

# The editor: down until the help line names "hostname", then a new value.
wait_for ' *Nimb configuration settings'
for _ in $(seq 200); do
	screen | grep -q '/cfg/hostname$' && break
	keys -l "$down"
	sleep 0.05
done
screen | grep -q '/cfg/hostname$' || { echo "no hostname row"; screen; exit 1; }
keys -l 'myhost'
keys Enter
wait_for '  hostname\.+ myhost *'
keys C-x

for _ in $(seq 100); do
	[ -s "$work/status" ] && break
	sleep 0.1
done
status=$(cat "$work/status" 2>/dev/null || echo none)
# The lines as printed, without the screens' control sequences.
out=$(tr -d '\r' <"$work/log" | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g')
for line in 'picked=second' 'username:string = alice' 'password:string = \*\*\*\*\*\*\*\*' \
	'hostname:string = myhost'; do
	if ! grep -qxE -- "$line" <<<"$out"; then
		echo "missing /$line/; the output:"
		grep -v '^ *$' <<<"$out" | tail -20
		exit 1
	fi
done
if grep -q 'pw123' "$work/log"; then
	echo "the password reached the terminal"
	exit 1
fi
if [ "$status" != 0 ]; then
	echo "nimb-host ended with status $status; the screen:"
	screen
	exit 1
fi
echo "menu terminal test passed"
