# table.awk: compare.sh's result lines (key=value, "error=" last) to one markdown table of
# medians over the runs without a fault, mosquitto and the hub side by side per scenario, and
# the floor relay's CPU (what relaying alone costs) against mosquitto's.
function med(list,   a, n, i, j, x) {
  n = split(list, a, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) { x = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function fmt(v) {
  if (v == "") return "-"
  if (v >= 100) return sprintf("%.0f", v)
  if (v >= 10) return sprintf("%.1f", v)
  return sprintf("%.2f", v)
}
function add(key, name, value) { if (value != "") list[key, name] = list[key, name] " " value }
function m(key, name) { return med(list[key, name]) }
# A CPU figure from fewer than 20 clock ticks of the broker is marked: /proc counts in ticks of 10 ms.
function cpufmt(v, key, name) {
  if (v == "") return "-"
  if (m(key, name "_s") < 0.2) { coarse = 1; return fmt(v) "*" }
  return fmt(v)
}
BEGIN {
  desc["a"] = "1→1 QoS 0 flood"; desc["b"] = "1→1 QoS 1, one in flight"; desc["c"] = "1→1 QoS 1, 64 in flight"
  desc["d"] = "1→4 QoS 0 fan-out"; desc["e"] = "4→1 QoS 1, 16 in flight"; desc["f"] = "1→1 QoS 1 100 kB, 8 in flight"
  desc["g"] = "1→1 QoS 0 paced 5k/s"; desc["h"] = "1→1 QoS 1 paced 5k/s, 16 in flight"
  desc["main"] = "runner + hub: 1→1 QoS 1, 16 in flight, publisher receives too"
}
{
  split("", f)
  text = $0
  sub(/ error=.*$/, "", text)
  n = split(text, kv, " ")
  for (i = 1; i <= n; i++) { eq = index(kv[i], "="); f[substr(kv[i], 1, eq - 1)] = substr(kv[i], eq + 1) }
  if (!(f["sc"] in seen)) { seen[f["sc"]] = 1; order[++scenarios] = f["sc"] }
  if (f["sc"] ~ /^crowd-[ab]-/ && !(f["sc"] in desc)) {
    split(f["sc"], part, "-")
    desc[f["sc"]] = desc[part[2]] ", " part[3] " idle clients"
    crowdLoad[part[2]] = 1
    if (part[3] + 0 > crowdMost[part[2]] + 0) crowdMost[part[2]] = part[3]
  }
  side = f["target"] == "mosquitto" ? "m" : f["target"] == "floor" ? "f" : "h"
  key = f["sc"] SUBSEP side
  runs[key]++
  if (f["rc"] != 0 || f["delivered"] + 0 == 0) next
  ok[key]++
  add(key, "rate", f["msgs_per_s"]); add(key, "mb", f["mb_per_s"])
  add(key, "cpu", f["cpu_s"] * 1e6 / f["delivered"]); add(key, "aux", f["aux_cpu_s"] * 1e6 / f["delivered"])
  add(key, "cpu_s", f["cpu_s"]); add(key, "aux_s", f["aux_cpu_s"])
  add(key, "p50", f["p50_us"]); add(key, "p99", f["p99_us"])
}
END {
  print "| sc | workload | ok runs | mosquitto msgs/s | hub msgs/s | mosquitto CPU µs/msg | hub CPU µs/msg | hub / mosquitto CPU | floor CPU µs/msg | floor / mosquitto CPU | p50 / p99 µs mosquitto | p50 / p99 µs hub |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= scenarios; i++) {
    s = order[i]; km = s SUBSEP "m"; kh = s SUBSEP "h"; kf = s SUBSEP "f"
    paced = (s == "g" || s == "h")
    rm = fmt(m(km, "rate")); rh = fmt(m(kh, "rate"))
    if (s == "f") { rm = fmt(m(km, "mb")) " MB/s"; rh = fmt(m(kh, "mb")) " MB/s" }
    cm = m(km, "cpu"); ch = m(kh, "cpu"); hubcell = cpufmt(ch, kh, "cpu")
    if (s == "main") {
      # the runner's own CPU and its hub's, per delivery; their sum is what mosquitto is held against
      total = (ch == "") ? "" : m(kh, "cpu") + m(kh, "aux")
      hubcell = "runner " cpufmt(ch, kh, "cpu") " + hub " cpufmt(m(kh, "aux"), kh, "aux") " = " fmt(total)
      ch = total
    }
    ratio = (cm > 0 && ch != "") ? sprintf("%.2f", ch / cm) : "-"
    cf = m(kf, "cpu")
    floorRatio = (cm > 0 && cf != "") ? sprintf("%.2f", cf / cm) : "-"
    lm = paced ? fmt(m(km, "p50")) " / " fmt(m(km, "p99")) : "-"
    lh = paced ? fmt(m(kh, "p50")) " / " fmt(m(kh, "p99")) : "-"
    okRuns = ok[km] + 0 "/" runs[km] + 0 ", " ok[kh] + 0 "/" runs[kh] + 0
    if (runs[kf]) okRuns = okRuns ", " ok[kf] + 0 "/" runs[kf]
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s, desc[s], okRuns, \
      rm, rh, cpufmt(cm, km, "cpu"), hubcell, ratio, cpufmt(cf, kf, "cpu"), floorRatio, lm, lh
  }
  # crowd: each broker's CPU per message with the most idle clients against its own with none
  for (load in crowdLoad) {
    k0 = "crowd-" load "-0"; kn = "crowd-" load "-" crowdMost[load]
    h0 = m(k0 SUBSEP "h", "cpu"); hn = m(kn SUBSEP "h", "cpu"); m0 = m(k0 SUBSEP "m", "cpu"); mn = m(kn SUBSEP "m", "cpu")
    if (h0 == "" || hn == "" || h0 == 0) continue
    printf "\ncrowd, %s: CPU per message with %s idle clients / with none: hub %.2f, mosquitto %s.\n", desc[load], \
      crowdMost[load], hn / h0, (m0 > 0 && mn != "") ? sprintf("%.2f", mn / m0) : "-"
  }
  if (coarse) print "\n\\* from fewer than 20 clock ticks of CPU: coarse; raise BENCH_SCALE for a finer figure."
}
