#!/usr/bin/env bash
# Builds the release preset and runs the main job: the engine's version and
# self-checks, a short speed run through the cursor and through SQL on a
# scratch database in a temporary folder (removed afterwards), qorvelsql on another scratch
# database folder (removed afterwards), then the database server on free
# ports with a scratch configuration, one client login, and a clean stop
# (scripts/serversmoke.sh).
#   scripts/run.sh [ROWS]   rows of the speed run (5,000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qorvelinfo qorvelspeed qorvelsql qorvelserver qorvellogin
build/release/tools/qorvelinfo
# Every part runs; the script fails when any of them failed.
Speed=0
build/release/tools/qorvelspeed "$@" || Speed=$?

Sql=build/release/tools/qorvelsql
Scratch=$(mktemp -d "${TMPDIR:-/tmp}/qorvelsql.XXXXXX")
trap 'rm -rf "$Scratch"' EXIT
echo "qorvelsql on $Scratch"
"$Sql" --database "$Scratch" <<'SQL'
CREATE TABLE customers (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(30), city VARCHAR(20));
CREATE TABLE orders (id INTEGER NOT NULL PRIMARY KEY, customer INTEGER, amount FLOAT);
CREATE INDEX orders_customer ON orders (customer);
INSERT INTO customers VALUES (1, 'Ada', 'London');
INSERT INTO customers VALUES (2, 'Grace', 'New York');
INSERT INTO customers VALUES (3, 'Edsger', 'Austin');
INSERT INTO orders VALUES (10, 1, 25.5);
INSERT INTO orders VALUES (11, 1, 14.5);
INSERT INTO orders VALUES (12, 2, 99);
INSERT INTO orders VALUES (13, 3, 7.25);
-- a join
SELECT c.name, o.id, o.amount FROM customers c INNER JOIN orders o ON o.customer = c.id ORDER BY o.id;
-- a grouping
SELECT customer, COUNT(*) AS orders, SUM(amount) AS total FROM orders GROUP BY customer ORDER BY customer;
-- a set operation
SELECT city FROM customers WHERE id < 3 UNION SELECT city FROM customers WHERE id > 1 ORDER BY 1;
SQL
echo "qorvelsql: the plan of the join"
"$Sql" --database "$Scratch" --plan \
  -e "SELECT c.name, SUM(o.amount) FROM customers c INNER JOIN orders o ON o.customer = c.id WHERE c.city <> 'Austin' GROUP BY c.name"
Server=0
scripts/serversmoke.sh build/release || Server=$?
[ "$Speed" = 0 ] && [ "$Server" = 0 ]
