#!/usr/bin/env bash
# The end-to-end road driven by the command line (cli_road.mjs): the same bed, service and
# program as road.sh, which it runs in its "cli" mode. Needs root.
set -euo pipefail
exec bash "$(cd "$(dirname "$0")" && pwd)/road.sh" cli
