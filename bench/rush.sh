# scripts/bench rush: the morning rush (bench/rush.cpp) on every backend in
# one run: the files, SQLite, PostgreSQL directly and through PgBouncer in
# transaction mode (one process, and QXM_RUSH_POOLERS=4 sharing a port), and
# pgbench beside them, at 1,000 and 4,000 students, signed in before the gate
# and cold; then the files' drops on the 100x files (QXM_RUSH_10000=1 adds
# 10,000; QXM_RUSH_N="N..." chooses the crowds; QXM_RUSH_KINDS="signed watch"
# the signed-in crowd with and without `qxm --watch` on its folder, twice each).
# Sourced by scripts/bench after lib.sh.
need_build
build=$root/build-bench
jobs=4 build_in "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXM_TESTS=OFF -- qxm_rush  # a shared machine

# A crowd of 10,000 is 10,000 sessions, each with its files and (directly)
# a server process, and PgBouncer holds a socket for each.
raise_limits

# The cluster syncs its commits as a school's server would; a direct
# connection for each student of the largest crowd, signed in at once
# (QXM_RUSH_PG_CONNECTIONS chooses another limit).
source "$root/scripts/pg.sh"
largest=$(printf '%s\n' ${QXM_RUSH_N:-1000 4000} ${QXM_RUSH_10000:+10000} | sort -n | tail -1)
pg_start max_connections=${QXM_RUSH_PG_CONNECTIONS:-$((largest + 200))} >/dev/null
# PgBouncer as one process (one thread), and as several sharing a port: a
# pool of 64 server connections either way.
pgbouncer_start 64 1
QXM_RUSH_PGBOUNCER1=$QXM_TEST_PGBOUNCER
poolers=${QXM_RUSH_POOLERS:-4}
pgbouncer_start 64 "$poolers"
QXM_BENCH_PG=$QXM_TEST_PG QXM_RUSH_PGBOUNCER=$QXM_TEST_PGBOUNCER QXM_RUSH_PGBOUNCER1=$QXM_RUSH_PGBOUNCER1 \
  QXM_RUSH_POOLERS=$poolers QXM_PG_BIN=$(pg_bin) "$build/bench/qxm_rush"
