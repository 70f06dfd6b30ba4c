#!/bin/sh
# Whole processes side by side with keepassxc-cli on vaults keepassxc-cli wrote: see run.py.
#   bench/whole_process/run.sh BUILD_DIR [ROUNDS]
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
