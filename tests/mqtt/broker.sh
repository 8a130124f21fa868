# What the tests against Debian's mosquitto on loopback share (host_test.sh, ctl_broker_test.sh):
# the tools checked, a scratch folder $tmp removed at the end (KEEP=1 keeps it) with every pid
# in $pids killed, the checks and waits of ../e2e/checks.sh, a free port, a broker started.
for tool in mosquitto mosquitto_sub mosquitto_pub mosquitto_passwd openssl python3; do
  command -v $tool >/dev/null || PATH=$PATH:/usr/sbin
  command -v $tool >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done
tmp=$(mktemp -d)
chmod 755 "$tmp"  # the broker may run as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] && echo "# kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT
checks_prefix=
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/checks.sh"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Starts a broker with this configuration text; its pid in $broker.
start_broker() {  # NAME CONFIG
  printf '%s\n' "$2" >"$tmp/$1.conf"
  [ "$(id -u)" -eq 0 ] && echo "user root" >>"$tmp/$1.conf"
  mosquitto -c "$tmp/$1.conf" >"$tmp/broker-$1.log" 2>&1 &
  broker=$!
  pids+=("$broker")
  wait_line "$tmp/broker-$1.log" "mosquitto version .* running" ||
    echo "# broker $1 did not start: $(cat "$tmp/broker-$1.log")"
}
