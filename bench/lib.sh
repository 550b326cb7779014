# shellcheck shell=bash
# What the window benchmarks share; sourced.

# The PIDs of a process and everything below it.
tree() {
  local all=("$1") queue=("$1") p
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do
      all+=("$c")
      queue+=("$c")
    done
  done
  echo "${all[@]}"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
