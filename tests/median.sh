# The median of a list of numbers, for the scripts that print figures: bench/run and the desktop
# guest's scripts. Of an even count, the lower of the two middle values: a figure is then always
# one that a run gave.
med() {  # NUMBER...
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
