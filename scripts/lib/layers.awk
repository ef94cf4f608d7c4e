# The layer check: includes point down only, window -> app -> modules (folders, filetools,
# imaging, uploader) -> platform -> util, and a module never includes another module.
# Input: `grep -Hn` lines of include directives ("FILE:LINE:#include ..."), in every form: quotes
# or angle brackets, space after '#', "." and ".." anywhere in the path, found as the compiler finds
# it (the including file's folder, then the include folders).
# Prints one line per include against the layers; prints nothing when all point down.
function rank(folder) {
  if (folder == "window") return 5
  if (folder == "app") return 4
  if (folder ~ /^(folders|filetools|imaging|uploader)$/) return 3
  if (folder == "platform") return 2
  if (folder == "util") return 1
  return 0
}
# Folder of the file's own directory joined with `path`, "." and ".." resolved.
function resolve(dir, path,    parts, n, i, out, m) {
  n = split(dir "/" path, parts, "/")
  m = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") { if (m > 0) m--; continue }
    out[++m] = parts[i]
  }
  path = ""
  for (i = 1; i <= m; i++) path = path (i > 1 ? "/" : "") out[i]
  return path
}
function exists(p,    line, status) {
  status = (getline line < p)
  close(p)
  return status >= 0
}
# The layer folder an included path names, or "" when it is no file of native/src. The path is
# found as the compiler finds it: a quoted one in the including file's folder first, then (either
# form) in the include folders; a path that is found nowhere is read against native/src.
function target(file, path, quoted,    dir, real, segs, roots, i) {
  real = ""
  if (quoted) {
    dir = file
    sub(/\/[^\/]*$/, "", dir)
    if (exists(resolve(dir, path))) real = resolve(dir, path)
  }
  split("native/src native/tests", roots, " ")
  for (i = 1; real == "" && i in roots; i++)
    if (exists(resolve(roots[i], path))) real = resolve(roots[i], path)
  if (real == "") real = resolve("native/src", path)
  if (real !~ /^native\/src\//) return ""
  sub(/^native\/src\//, "", real)
  split(real, segs, "/")
  return rank(segs[1]) > 0 ? segs[1] : ""
}
# What a file may include: its own rank, and whether it may reach across modules (tests,
# benchmarks and the harness use several modules at once). The harness is the one tool that uses
# the core; every other tool (the stand-in service, the build tool) uses nothing of it.
function own(file,    parts) {
  split(file, parts, "/")
  if (file ~ /^native\/src\/[^\/]+\//) { across = 0; return rank(parts[3]) }
  across = 1
  if (file ~ /^native\/tests\/window\// || file == "native/src/main.cpp") return 5
  if (file ~ /^(native\/tests|tools\/harness|bench)\//) return 4
  return 0  # the rest of tools/ and anything else: no file of the core
}
{
  file = $0
  sub(/:.*/, "", file)
  line = $0
  sub(/^[^:]*:[0-9]+:/, "", line)
  if (!match(line, /^[ \t]*#[ \t]*include[ \t]*[<"][^>"]+[>"]/)) next
  path = substr(line, RSTART, RLENGTH)
  sub(/^[^<"]*[<"]/, "", path)
  quoted = path ~ /"$/
  sub(/[>"]$/, "", path)
  to = target(file, path, quoted)
  if (to == "") next
  a = own(file)
  b = rank(to)
  split(file, from, "/")
  same_module = from[1] == "native" && from[2] == "src" && from[3] == to
  if (b > a || (!across && a == 3 && b == 3 && !same_module)) {
    where = $0
    sub(/:[ \t]*#.*/, "", where)
    print where ": " path
  }
}
