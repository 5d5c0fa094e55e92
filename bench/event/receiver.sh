# What the event benchmarks share (sourced after bench/lib.sh, not run).

# A free port, drawn below the kernel's ephemeral range: a port there may be
# the local end of some connection (in TIME_WAIT after the rounds above, or of
# another program), which a listener cannot bind even with SO_REUSEADDR. A
# port in use in any state is drawn again.
read -r ephemeral_low _ < /proc/sys/net/ipv4/ip_local_port_range
port_span=$((ephemeral_low > 22000 ? ephemeral_low - 20000 : 40000))
free_port() {
  local p=$((20000 + RANDOM % port_span))
  while ss -tanH | awk '{print $4}' | grep -q ":$p\$"; do p=$((20000 + RANDOM % port_span)); done
  echo "$p"
}

# Starts nginx answering "return 204" with two workers pinned to cores $2,
# its files under $1; sets nginx_pid and receiver_url.
start_receiver() {
  local port
  port=$(free_port)
  write_nginx_conf "$1" 2 <<CONF
  server {
    # reuseport: each worker its own queue, so that the connections of a
    # round are shared out alike between them for both sides (one accept
    # queue hands them to whichever worker wakes first, as unevenly as
    # 70 against 180).
    listen 127.0.0.1:$port reuseport;
    keepalive_requests 1000000;
    location / { return 204; }
  }
CONF
  taskset -c "$2" nginx -p "$1/nginx" -c "$1/nginx/nginx.conf" &
  nginx_pid=$!
  wait_port "$port"
  receiver_url="http://127.0.0.1:$port/hook"
}
