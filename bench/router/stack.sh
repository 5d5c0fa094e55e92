# Sourced by the router benchmarks (after BUILD and the ports are set): a
# temporary folder cleaned up on exit with whatever was started, and the
# stand-in and zv-router on a fresh home with its default configuration.

TMP=$(mktemp -d)
pids=()
cleanup() {
  # TERM: programs started with & in a script ignore SIGINT.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

wait_http() { # url [tries of 0.1 s]
  for _ in $(seq "${2:-300}"); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "$1 not answering" >&2
  exit 1
}

# The stand-in on ACCESS_PORT and REPO_PORT, run under the command prefix
# given (taskset ..., or nothing).
start_standin() {
  join_key=$(openssl rand -hex 16)
  echo "$join_key" > "$TMP/join.key"
  "$@" "$BUILD/cmd/zv-standin/zv-standin" --join-key-file "$TMP/join.key" --host 127.0.0.1 \
    --access-port "$ACCESS_PORT" --repository-port "$REPO_PORT" --admin-password-file "$TMP/admin.password" \
    >"$TMP/standin.log" 2>&1 &
  pids+=($!)
  wait_http "http://127.0.0.1:$ACCESS_PORT/access/api/v1/system/ping"
}

# zv-router joined to the stand-in, under the command prefix given (each
# part of it execs the next, so router_pid is the router's own process).
start_router() {
  mkdir -p "$TMP/home"
  env ZV_PRODUCT_HOME="$TMP/home" ZV_SHARED_NODE_IP=127.0.0.1 ZV_SHARED_NODE_ID=bench-node \
    ZV_SHARED_ZORVIKURL="http://127.0.0.1:$ACCESS_PORT" ZV_SHARED_SECURITY_JOINKEY="$join_key" \
    ZV_SHARED_SECURITY_MASTERKEY="$(openssl rand -hex 32)" ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true \
    ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT="$EXT_PORT" ZV_ROUTER_ENTRYPOINTS_INTERNALPORT="$INT_PORT" \
    ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT="$API_PORT" ZV_ROUTER_ENTRYPOINTS_GRPCPORT="$GRPC_PORT" \
    "$@" "$BUILD/cmd/zv-router/zv-router" >"$TMP/router.log" 2>&1 &
  router_pid=$!
  pids+=($router_pid)
  (wait_http "http://127.0.0.1:$EXT_PORT/router/api/v1/system/ping" 1200) || {
    tail -20 "$TMP/router.log" >&2
    exit 1
  }
}
