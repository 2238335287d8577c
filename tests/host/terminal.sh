# Sourced by the terminal tests: nimb-host under tmux on a server of the
# test's own, keys typed with send-keys and the screen read back with
# capture-pane; the server and the work folder are removed at exit.
#   . terminal.sh NIMB_HOST SOURCE_DIR NAME
set -euo pipefail

nimb_host=$1
source_dir=$2
"$source_dir/tools/install-deps.sh" tmux >/dev/null

work=$(mktemp -d)
socket="nimb-$3-test-$$"
tmux_() { tmux -L "$socket" "$@"; }
cleanup() {
	tmux_ kill-server 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# start_terminal COLUMNS ROWS SCRIPT [LOG]: nimb-host runs SCRIPT on a
# terminal of that size and leaves its exit status in $work/status.  With
# LOG, everything it sends is appended there too, from its first byte on.
start_terminal() {
	local run="'$nimb_host' '$3'; echo \$? >'$work/status'; sleep 30"
	if [ $# -lt 4 ]; then
		tmux_ -f /dev/null new-session -d -x "$1" -y "$2" "$run"
		return
	fi
	tmux_ -f /dev/null new-session -d -x "$1" -y "$2" \
		"while [ ! -e '$work/go' ]; do sleep 0.05; done; $run"
	tmux_ pipe-pane -t 0 -o "cat >>'$4'"
	touch "$work/go"
}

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

# Waits for nimb-host to end; its exit status is in status ("none" if it
# did not end).
wait_exit() {
	for _ in $(seq 100); do
		[ -s "$work/status" ] && break
		sleep 0.1
	done
	status=$(cat "$work/status" 2>/dev/null || echo none)
}

# Fails unless nimb-host ended with status 0.
check_exit() {
	if [ "$status" != 0 ]; then
		echo "nimb-host ended with status $status; the screen:"
		screen
		exit 1
	fi
}
