# Helpers shared by the load scripts (sourced, not run): a temporary work
# directory, background processes stopped on exit, free loopback ports, and the
# nginx lines that keep its temporary files in the work directory, and the
# cores each side of a load comparison runs on.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

nginx_temp_paths() {
  echo "client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;"
  echo "fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;"
}

# Where the machine has the cores for it, each side of a comparison gets cores
# of its own: the proxy under test (scopegate or nginx, one after the other)
# two, the upstream two, wrk two. Both proxies then run on the same two cores,
# as two serving threads or two workers, and neither competes with the load it
# is measured under. On a smaller machine nothing is pinned and all share.
# The cores are the first six this script may run on (its CPU affinity), so a
# narrowed affinity is kept. BENCH_PIN=0 turns pinning off.
read -r -a cores < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
if [ "${BENCH_PIN:-1}" != 0 ] && [ "${#cores[@]}" -ge 6 ]; then
  pin_proxy=(taskset -c "${cores[0]},${cores[1]}")
  pin_upstream=(taskset -c "${cores[2]},${cores[3]}")
  pin_load=(taskset -c "${cores[4]},${cores[5]}")
else
  pin_proxy=()
  pin_upstream=()
  pin_load=()
fi
