# Sourced by the DNS benchmarks. unbound_conf PORT DIR [LINE...]: an unbound
# configuration answering only from local data on 127.0.0.1:PORT: no
# recursion (every name outside the local zones is refused, so nothing
# leaves the namespace), any name under miss.test gets an address for the
# cache-miss runs, and each LINE is added to the server section.
unbound_conf() {
  local port=$1 dir=$2 line
  shift 2
  cat <<EOF
server:
  interface: 127.0.0.1
  port: $port
  do-ip6: no
  do-daemonize: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "miss.test." redirect
  local-data: "miss.test. 300 IN A 10.0.1.1"
EOF
  for line in "$@"; do echo "  $line"; done
  cat <<EOF
remote-control:
  control-enable: no
EOF
}

# unbound_forwarder_conf PORT DIR UPSTREAM_PORT: unbound as a forwarder on
# 127.0.0.1:PORT sending every query to 127.0.0.1:UPSTREAM_PORT (a fresh
# random source port per query, as unbound always does), nothing else: no
# recursion, no validation, so nothing leaves the namespace either.
unbound_forwarder_conf() {
  local port=$1 dir=$2 upstream=$3
  cat <<EOF2
server:
  interface: 127.0.0.1
  port: $port
  do-ip6: no
  do-daemonize: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  local-zone: "test." nodefault
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$upstream
remote-control:
  control-enable: no
EOF2
}
