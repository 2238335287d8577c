#!/bin/bash
# Menus, the login form and the settings editor on a real terminal:
# nimb-host runs a script under tmux; keys go in with send-keys and the
# screen is read back with capture-pane.
# Usage: menu_terminal.sh NIMB_HOST SOURCE_DIR
. "$(dirname "$0")/terminal.sh" "$1" "$2" menu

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
start_terminal 80 25 "$work/menu.nimb" "$work/log"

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

wait_exit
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
check_exit
echo "menu terminal test passed"
