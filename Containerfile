# The server as a container image: a Debian 12 build stage, and a runtime stage with only the
# binary, the documentation bundle, the schema, the runtime libraries and a non-root user.
#   podman build --format docker -t orvex-api .     (docker format keeps the HEALTHCHECK)
#   podman run -p 8080:8080 -e ORVEX_JWT_SECRET=... -e ORVEX_DATABASE_HOST=db \
#     -e ORVEX_DATABASE_PASSWORD=... -e ORVEX_REDIS_HOST=redis orvex-api
# Every key of config/prod.yaml (in the image at /etc/orvex-api/config) is set by ORVEX_ and
# its path in upper case with "_" for "." (ORVEX_DATABASE_DBNAME, ORVEX_SERVER_SHUTDOWNTIMEOUT).
# Secrets may come as files (podman secret, /run/secrets): -e ORVEX_JWT_SECRET_FILE=/run/secrets/jwt
# (also ORVEX_JWT_PREVIOUSSECRETS_FILE, ORVEX_DATABASE_PASSWORD_FILE, ORVEX_REDIS_PASSWORD_FILE).
# scripts/check-image.sh builds it here on a local base (BASE=localhost/debian:bookworm-minbase).
ARG BASE=debian:12-slim

FROM ${BASE} AS build
ENV DEBIAN_FRONTEND=noninteractive
WORKDIR /src
# The packages first: this layer stays cached while only the sources change.
COPY scripts/install.sh scripts/
RUN ORVEX_NO_NPM=1 scripts/install.sh build
COPY . .
# The documentation bundle comes with the build context when scripts/install.sh has put it
# into node_modules there; otherwise npm fetches it.
RUN scripts/install.sh build
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null \
 && cmake --build /build --target orvex-api orvex-admin -j "$(nproc)" \
 && DESTDIR=/out cmake --install /build --strip >/dev/null
# The runtime packages, computed from the binary as the Debian package computes its Depends.
RUN mkdir -p /tmp/shlibs/debian \
 && printf 'Source: orvex-api\n\nPackage: orvex-api\nArchitecture: any\n' >/tmp/shlibs/debian/control \
 && cd /tmp/shlibs && dpkg-shlibdeps -O -e /out/usr/local/bin/orvex-api \
    | sed -e 's/^shlibs:Depends=//' -e 's/ ([^)]*)//g' -e 's/, */\n/g' >/out/runtime-packages \
 && cat /out/runtime-packages

FROM ${BASE}
COPY --from=build /out/runtime-packages /tmp/runtime-packages
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      $(cat /tmp/runtime-packages) tzdata >/dev/null \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages \
 && useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin orvex
COPY --from=build /out/usr/local/bin/orvex-api /usr/local/bin/orvex-api
COPY --from=build /out/usr/local/share/orvex-api /usr/local/share/orvex-api
COPY config/prod.yaml /etc/orvex-api/config/prod.yaml
# The configuration search starts at ./config.
WORKDIR /etc/orvex-api
USER orvex
# The operations listener is loopback-only in prod.yaml; in a container probes come from
# outside, so it listens on every interface of the container. ORVEX_ADMIN_ADDR=off turns it off
# (an empty value would leave prod.yaml's address); the HEALTHCHECK then has nothing to ask.
ENV ORVEX_ADMIN_ADDR=0.0.0.0:9464
EXPOSE 8080 9464
STOPSIGNAL SIGTERM
# No HTTP client in the image: bash's /dev/tcp asks /livez on the operations port.
HEALTHCHECK --interval=10s --timeout=3s --start-period=10s --retries=3 \
  CMD ["/bin/bash", "-c", "a=${ORVEX_ADMIN_ADDR:-127.0.0.1:9464}; exec 3<>/dev/tcp/127.0.0.1/${a##*:} && printf 'GET /livez HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' >&3 && IFS= read -r -t 2 line <&3 && [[ $line == HTTP/1.?' 200 '* ]]"]
ENTRYPOINT ["/usr/local/bin/orvex-api"]
CMD ["-env", "prod"]
