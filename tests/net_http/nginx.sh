# Sourced after ../net/lib.sh: nginx in the test's namespace on
# 192.0.2.1:80 (or NGINX_LISTEN), serving $WORK/www, stopped by PID (NGINX_PID) in the
# caller's exit trap.
NGINX_PID=

# start_nginx HTTP SERVER: HTTP and SERVER are further lines of the http
# and server blocks (the access log among them); returns once nginx has
# written its pid file.
start_nginx() {
	mkdir -p "$WORK/nginx"
	cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
user root;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log info;
events { worker_connections 64; }
http {
    client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
    default_type application/octet-stream;
$1
    server {
        listen ${NGINX_LISTEN:-192.0.2.1:80};
        root $WORK/www;
$2
    }
}
CONF
	ip netns exec "$NS" nginx -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out" 2>&1 &
	NGINX_PID=$!
	for _ in $(seq 50); do
		[ -s "$WORK/nginx/nginx.pid" ] && return 0
		kill -0 "$NGINX_PID" 2>/dev/null || fail "nginx did not start: $(cat "$WORK/nginx/out")"
		sleep 0.1
	done
	fail "nginx did not start"
}
