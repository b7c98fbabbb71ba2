# Shared by the agent bench scripts: a temporary machine with a registered agent configuration
# (per-user and system copies) pointing at the stand-in on loopback.
# Usage: bench_machine <folder> [extra folders to create below it...]
bench_machine() {
  local work=$1
  shift
  rm -rf "$work"
  mkdir -p "$work/home/.tarn" "$work/ProgramData/Tarn" "$work/standin"
  for extra in "$@"; do mkdir -p "$work/$extra"; done
  chmod 700 "$work/home" "$work/home/.tarn"
  local dir
  for dir in "$work/home/.tarn" "$work/ProgramData/Tarn"; do
    cat >"$dir/config.json" <<'JSON'
{
  "registered": true,
  "org_id": "org-bench",
  "org_name": "Bench",
  "device_id": "dev-bench",
  "access_token": "tarn-dev-token",
  "server": "http://127.0.0.1:8787/api"
}
JSON
  done
}
