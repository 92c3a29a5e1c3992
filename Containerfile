# The server as a container image: a Debian 12 build stage, and a runtime image from scratch
# that holds only what the server loads when it runs (scripts/image-rootfs.sh lists it): the
# programs of the install tree's bin/, their shared libraries, the CA certificates, the
# time-zone database, the documentation page's files, the schema, prod.yaml and the user
# orvex. No shell and no package manager: the health check is orvex-probe.
#   podman build --format docker -t orvex-api .     (docker format keeps the HEALTHCHECK)
#   podman build --format docker --target debug -t orvex-api:debug .   (the same, with a shell)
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
# Every program that the install puts in bin/ (orvex-programs), nothing else.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null \
 && cmake --build /build --target orvex-programs -j "$(nproc)" \
 && DESTDIR=/out cmake --install /build --strip >/dev/null
# The runtime file system, its libraries computed from the programs with ldd.
RUN scripts/image-rootfs.sh /out /rootfs \
 && mkdir -p /rootfs/etc/orvex-api/config && cp config/prod.yaml /rootfs/etc/orvex-api/config/

# For debugging only: the build stage (shell, package manager, sources) with the same programs
# and files in the same places. Not the default target.
FROM build AS debug
RUN cp -a /out/usr/local/. /usr/local/ \
 && cp -a /rootfs/etc/orvex-api /etc/ \
 && useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin orvex
WORKDIR /etc/orvex-api
USER orvex
ENV ORVEX_ADMIN_ADDR=0.0.0.0:9464
EXPOSE 8080 9464
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=10s --timeout=3s --start-period=10s --retries=3 CMD ["/usr/local/bin/orvex-probe"]
ENTRYPOINT ["/usr/local/bin/orvex-api"]
CMD ["-env", "prod"]

FROM scratch
COPY --from=build /rootfs/ /
# The configuration search starts at ./config.
WORKDIR /etc/orvex-api
USER orvex
# The operations listener is loopback-only in prod.yaml; in a container probes come from
# outside, so it listens on every interface of the container. ORVEX_ADMIN_ADDR=off turns it off
# (an empty value would leave prod.yaml's address); the HEALTHCHECK then has nothing to ask.
ENV ORVEX_ADMIN_ADDR=0.0.0.0:9464
EXPOSE 8080 9464
STOPSIGNAL SIGTERM
# GET /livez on the operations port that ORVEX_ADMIN_ADDR names, asked on this machine: exit 0
# on 200, 1 otherwise.
HEALTHCHECK --interval=10s --timeout=3s --start-period=10s --retries=3 CMD ["/usr/local/bin/orvex-probe"]
ENTRYPOINT ["/usr/local/bin/orvex-api"]
CMD ["-env", "prod"]
