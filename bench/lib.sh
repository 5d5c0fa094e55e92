# Helpers shared by the load benchmarks (sourced, not run). Everything listens
# on 127.0.0.1 only.

# Waits until something accepts connections on the loopback port $1.
wait_port() {
  for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 not up" >&2
  exit 1
}

# Writes $1/nginx/nginx.conf: $2 workers, in the foreground, no access log,
# with the http-block body given on standard input.
write_nginx_conf() {
  local dir=$1 workers=$2
  mkdir -p "$dir/nginx/logs"
  {
    cat <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
CONF
    cat
    echo "}"
  } > "$dir/nginx/nginx.conf"
}

# nginx as an HTTP/1.1 reverse proxy with upstream keep-alive: dir workers
# listen-port backend-port.
write_nginx_proxy_conf() {
  write_nginx_conf "$1" "$2" <<CONF
  upstream origin { server 127.0.0.1:$4; keepalive 1000; }
  server {
    listen 127.0.0.1:$3 reuseport;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
CONF
}

# Starts nginx on the configuration written above; run it backgrounded
# (`start_nginx dir &`): exec keeps $! the nginx process itself.
start_nginx() { exec nginx -p "$1/nginx" -c "$1/nginx/nginx.conf"; }

# Instructions executed inside the function MeasuredCalls of the program run
# with the given arguments, counted by callgrind (prints one number). The
# program's output is dropped; on failure its valgrind log is shown.
count_measured_instructions() {
  local dir
  dir=$(mktemp -d)
  if ! valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*MeasuredCalls*' \
    --callgrind-out-file="$dir/cg" "$@" >/dev/null 2>"$dir/log"; then
    cat "$dir/log" >&2
    rm -rf "$dir"
    return 1
  fi
  grep -m1 '^summary:' "$dir/cg" | awk '{print $2}'
  rm -rf "$dir"
}

# Fails naming the first of the tools $2... that is missing; $1 names the
# script in the message.
need_tools() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
}

# Configures build folder $1 in Release for the ZV_DIRS list $2 and builds
# target $3, quietly.
build_release_target() {
  cmake -S "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="$2" >/dev/null
  ninja -C "$1" -j "${ZV_JOBS:-4}" "$3" >/dev/null
}

# Says so when this (virtual) machine hands freed memory back to its host
# (free page reporting): every page it touches afresh then costs a fault in
# the host, so a program that writes a new file pays about 2 s per GiB that
# a program reading a cached one does not. Root can turn it off for the run.
note_page_reporting() {
  local order=/sys/module/page_reporting/parameters/page_reporting_order
  [[ -r $order ]] || return 0
  if (($(cat "$order") <= 10)); then
    echo "note: free page reporting is on (order $(cat "$order")): fresh pages are slow here; 'echo 11 > $order' turns it off"
  fi
}
