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
