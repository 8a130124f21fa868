# Sourced by the end-to-end harnesses: the stock Debian kernel, fetched once into the build tree
# and unpacked there, never installed; a lock keeps two harnesses from fetching it at once.
#   e2e_kernel DIR              sets kroot, vmlinuz and release
#   e2e_modules DEST MODULE...  copies the named modules, uncompressed, to DEST/NAME.ko
#   e2e_init_start TAG MODULE...  prints the start of a guest's /init: busybox's commands, /proc,
#                               /sys and /dev, then the modules loaded in order, a failure said with TAG

e2e_kernel() {
  local dir=$1 package
  mkdir -p "$dir"
  exec {lock}>"$dir.lock"
  flock "$lock"
  if [ ! -f "$dir/ready" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
    (cd "$dir" && apt-get download "$package" >/dev/null 2>&1) ||
      { echo "FAIL: cannot download $package"; exit 1; }
    dpkg -x "$dir"/*.deb "$dir/root"
    touch "$dir/ready"
  fi
  exec {lock}>&-
  kroot=$dir/root
  vmlinuz=$(ls "$kroot"/boot/vmlinuz-*)
  release=$(basename "$vmlinuz" | sed 's/^vmlinuz-//')
}

e2e_modules() {
  local dest=$1 m ko
  shift
  mkdir -p "$dest"
  for m in "$@"; do
    ko=$(find "$kroot/lib/modules/$release" -name "$m.ko*" | head -n 1)
    [ -n "$ko" ] || { echo "FAIL: no module $m in the kernel package"; exit 1; }
    case "$ko" in
      *.xz) xz -dc "$ko" >"$dest/$m.ko" ;;
      *.zst) zstd -dcq "$ko" >"$dest/$m.ko" ;;
      *) cp "$ko" "$dest/$m.ko" ;;
    esac
  done
}

e2e_init_start() {
  local tag=$1 m
  shift
  printf '%s\n' '#!/bin/busybox sh' '/bin/busybox --install -s /bin' 'mount -t proc proc /proc' \
    'mount -t sysfs sys /sys' 'mount -t devtmpfs dev /dev'
  for m in "$@"; do
    echo "insmod /modules/$m.ko || echo \"$tag: insmod $m failed\""
  done
}
