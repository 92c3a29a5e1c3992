# db.sh: what a project-local MariaDB needs before the server uses it, shared by services.sh and
# galera.sh. Sourced; defines functions only.

# db_setup_sql DB USER PASSWORD: the database, its user on both loopback names and its grants,
# as SQL for the root client to read.
db_setup_sql() {
  cat <<SQL
CREATE DATABASE IF NOT EXISTS \`$1\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$2'@'127.0.0.1' IDENTIFIED BY '$3';
CREATE USER IF NOT EXISTS '$2'@'localhost' IDENTIFIED BY '$3';
GRANT ALL PRIVILEGES ON \`orvex%\`.* TO '$2'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`orvex%\`.* TO '$2'@'localhost';
SQL
}
