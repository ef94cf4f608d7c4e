# The layer check: includes point down only, window -> app -> modules (folders, filetools,
# imaging, uploader) -> platform -> util, and a module never includes another module.
# Input: `grep -Hn` lines of include directives ("FILE:LINE:#include ..."), in every form: quotes
# or angle brackets, space after '#', and paths with "../" resolved against the including file.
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
# The layer folder an included path names, or "" when it is no file of native/src.
function target(file, path,    dir, real, segs) {
  if (path ~ /(^|\/)\.\.?\//) {
    dir = file
    sub(/\/[^\/]*$/, "", dir)
    real = resolve(dir, path)
    if (real !~ /^native\/src\//) return ""
    sub(/^native\/src\//, "", real)
    path = real
  }
  split(path, segs, "/")
  return rank(segs[1]) > 0 ? segs[1] : ""
}
# What a file may include: its own rank, and whether it may reach across modules (tests,
# benchmarks and the harness use several modules at once).
function own(file,    parts) {
  split(file, parts, "/")
  if (file ~ /^native\/src\/[^\/]+\//) { across = 0; return rank(parts[3]) }
  across = 1
  if (file ~ /^native\/tests\/window\// || file == "native/src/main.cpp") return 5
  if (file ~ /^(native\/tests|native\/harness|bench)\//) return 4
  return 0  # tools/ and anything else: no file of the core
}
{
  file = $0
  sub(/:.*/, "", file)
  line = $0
  sub(/^[^:]*:[0-9]+:/, "", line)
  if (!match(line, /^[ \t]*#[ \t]*include[ \t]*[<"][^>"]+[>"]/)) next
  path = substr(line, RSTART, RLENGTH)
  sub(/^[^<"]*[<"]/, "", path)
  sub(/[>"]$/, "", path)
  to = target(file, path)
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
