#!/usr/bin/env bash
# Checks what the batched build (CMake's unity build, docs/developers.md) needs of the names a source
# brings in or declares at file scope. A batch compiles several sources of a target as one, so a
# file-scope `using` of one source is in force in the sources after it, and names that differ only
# between sources meet in one overload set, without a diagnostic. The rules:
#   1. A file-scope `using namespace N` names a namespace of this project (never std, fmt ...).
#   2. No source of a target declares at file scope (global or in its anonymous namespace, also by a
#      using-declaration) a name that a namespace declares which a source of that target brings in
#      by a file-scope `using namespace`.
#   3. A name a source brings in by a file-scope using-declaration is declared at file scope by no
#      other source of its target, except by a using-declaration of the same entity.
#   4. A type a source defines in its anonymous namespace is defined at file scope by no other source
#      of its target (the two definitions meet in one batch, which then does not compile).
#   5. Two namespaces that sources of one target bring in by a file-scope `using namespace` declare
#      no name in common (in a batch that brings in both, the name is ambiguous).
# A target is a row of the table of layers (its folder), a test folder (tests/support as a whole), a
# benchmark program (bench/bench_*.cpp, each one source), or else a file's own folder. Prints one
# line per fault ("file:line: fault") and exits 1 when there is any.
# Usage: scripts/check_batch_names.sh [root] [table]   (default: this repository, root/cmake/layers.txt)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
table=${2:-$root/cmake/layers.txt}
[ -f "$table" ] || { echo "check_batch_names: no table $table" >&2; exit 2; }
cd "$root"

rows=$(awk '!/^[[:space:]]*(#|$)/ { print $1 }' "$table")
dirs=()
for top in app pgm platform h tests bench examples; do
  [ -d "$top" ] && dirs+=("$top")
done
((${#dirs[@]})) || exit 0

find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.inc' -o -name '*.c' -o -name '*.cc' \
     -o -name '*.cpp' \) | sort |
awk -v rows="$rows" '
function push(kind, name) { ++sd; sk[sd] = kind; sn[sd] = name }
function pop() { if (sd > 0) --sd }
function reset_statement() { n = 0; pdepth = 0 }
function is_ident(t) { return t ~ /^[A-Za-z_][A-Za-z_0-9]*$/ }
# The namespace a declaration at the current depth belongs to: "" at file scope (global, anonymous
# or extern "C"), else the path of the named namespaces around it.
function scope_path(    i, path) {
  path = ""
  for (i = 1; i <= sd; ++i)
    if (sk[i] == "NS")
      path = path == "" ? sn[i] : path "::" sn[i]
  return path
}
function declare(name, line, kind, entity,    k) {
  if (name == "" || name in KEYWORD)
    return
  k = ++nd
  d_file[k] = file; d_line[k] = line; d_name[k] = name; d_kind[k] = kind; d_entity[k] = entity
  d_scope[k] = scope_path()
  d_local[k] = in_anonymous()
  d_type[k] = 0
}
# Whether a declaration at the current depth is in an anonymous namespace.
function in_anonymous(    i) {
  for (i = 1; i <= sd; ++i)
    if (sk[i] == "ANON")
      return 1
  return 0
}
# The index past a bracketed group that starts at i ((), [] or {}), or past the statement.
function skip_group(i,    depth) {
  depth = 0
  for (; i <= n; ++i) {
    if (st[i] == "(" || st[i] == "[" || st[i] == "{") ++depth
    else if (st[i] == ")" || st[i] == "]" || st[i] == "}") { if (--depth == 0) return i + 1 }
  }
  return i
}
function skip_angles(i,    depth) {
  depth = 0
  for (; i <= n; ++i) {
    if (st[i] == "<") ++depth
    else if (st[i] == ">") { if (--depth == 0) return i + 1 }
  }
  return i
}
# Past attributes and alignment: [[...]], alignas(...).
function skip_attributes(i) {
  while (i <= n) {
    if (st[i] == "[" && st[i + 1] == "[") i = skip_group(i)
    else if (st[i] == "alignas" && st[i + 1] == "(") i = skip_group(i + 1)
    else break
  }
  return i
}
function qualified_name(i,    text) {
  text = ""
  for (; i <= n && (is_ident(st[i]) || st[i] == "::"); ++i)
    if (st[i] != "typename")
      text = text st[i]
  sub(/^::/, "", text)
  return text
}
function using_statement(i, ending,    target, name) {
  if (st[i] == "namespace") {
    target = qualified_name(i + 1)
    ++nr
    r_file[nr] = file; r_line[nr] = stl[i]; r_ns[nr] = target; r_scope[nr] = scope_path()
    return
  }
  if (is_ident(st[i]) && st[i + 1] == "=") {
    declare(st[i], stl[i], "decl", "")
    return
  }
  target = qualified_name(i)
  if (index(target, "::") == 0)
    return
  name = target
  sub(/.*::/, "", name)
  declare(name, stl[i], "using", target)
}
function class_statement(i, ending,    key, scoped) {
  key = st[i++]
  scoped = 0
  if (key == "enum" && (st[i] == "class" || st[i] == "struct")) { scoped = 1; ++i }
  i = skip_attributes(i)
  if (is_ident(st[i]) && !(st[i] in KEYWORD) && st[i + 1] != "::") {
    declare(st[i], stl[i], "decl", "")
    d_type[nd] = ending == "{"
  }
  if (ending == "{") {
    if (key == "enum" && !scoped) { push("ENUM", ""); enest = 0; eexpect = 1 }
    else push("OTHER", "")
  }
}
function typedef_statement(i,    name, line, depth) {
  name = ""; depth = 0
  for (; i <= n; ++i) {
    if (st[i] == "(" && st[i + 1] == "*" && is_ident(st[i + 2])) { name = st[i + 2]; line = stl[i + 2]; break }
    if (st[i] == "(" || st[i] == "[" || st[i] == "<") ++depth
    else if (st[i] == ")" || st[i] == "]" || st[i] == ">") --depth
    else if (depth == 0 && is_ident(st[i]) && !(st[i] in KEYWORD)) { name = st[i]; line = stl[i] }
  }
  declare(name, line, "decl", "")
}
# A declaration: each declarator names the identifier before its "=", "(", "[" or end; a qualified
# one (a member defined outside its class) and an operator name nothing here. In a function
# definition (a parameter list, then the body) what follows the parameters (the member
# initializers of a constructor) declares nothing.
function declaration(i, ending,    state, last, line, q, lastq, op, recorded, adepth, t) {
  state = "decl"; last = ""; q = 0; lastq = 0; op = 0; recorded = 0; adepth = 0
  for (; i <= n; ++i) {
    t = st[i]
    if (state == "decl") {
      if (t == "[" && st[i + 1] == "[") { i = skip_group(i) - 1; continue }
      if (t == "<") { ++adepth; continue }
      if (t == ">") { if (adepth > 0) --adepth; continue }
      if (adepth > 0) continue
      if (t == "::") { q = 1; continue }
      if (t == "operator") { op = 1; q = 0; continue }
      if (is_ident(t)) {
        if (!(t in KEYWORD)) { last = t; line = stl[i]; lastq = q }
        q = 0
        continue
      }
      q = 0
      if (t == "=" || t == "(" || t == "[" || t == "{" || t == ",") {
        if (!recorded && !op && last != "" && !lastq) declare(last, line, "decl", "")
        recorded = 1
        if (t == ",") { last = ""; recorded = 0; op = 0; continue }
        if (t == "=") { state = "init"; continue }
        i = skip_group(i) - 1
        if (t == "(" && ending == "{") return
        if (t != "[") state = "init"
      }
      continue
    }
    if (t == "(" || t == "[" || t == "{") { i = skip_group(i) - 1; continue }
    if (t == ",") { state = "decl"; last = ""; recorded = 0; op = 0; q = 0 }
  }
  if (state == "decl" && !recorded && !op && last != "" && !lastq) declare(last, line, "decl", "")
}
# A statement at namespace level, ended by ";" or by the "{" that opens its body.
function statement(ending,    i, first, path) {
  if (n == 0) {
    if (ending == "{") push("OTHER", "")
    return
  }
  i = skip_attributes(1)
  if (st[i] == "inline" && st[i + 1] == "namespace") ++i
  first = st[i]
  if (first == "namespace") {
    if (ending == "{") {
      path = qualified_name(i + 1)
      if (path == "") { push("ANON", ""); return }
      push("NS", path)
      namespaces[scope_path()] = 1
      return
    }
    if (is_ident(st[i + 1])) declare(st[i + 1], stl[i + 1], "decl", "")
    return
  }
  if (first == "extern" && st[i + 1] == "\"" && ending == "{") { push("EXTERN", ""); return }
  if (first == "template") {
    i = skip_attributes(skip_angles(i + 1))
    first = st[i]
  }
  if (first == "using") { using_statement(i + 1, ending); if (ending == "{") push("OTHER", ""); return }
  if (first ~ /^(class|struct|union|enum)$/) { class_statement(i, ending); return }
  if (first == "typedef") typedef_statement(i + 1)
  else if (first != "static_assert") declaration(i, ending)
  if (ending == "{") push("OTHER", "")
}
function on_token(t, line,    top) {
  top = sd > 0 ? sk[sd] : ""
  if (top == "OTHER") {
    if (t == "{") push("OTHER", "")
    else if (t == "}") { pop(); if (sd == 0 || sk[sd] != "OTHER") reset_statement() }
    return
  }
  if (top == "ENUM") {
    if (t == "}" && enest == 0) { pop(); reset_statement(); return }
    if (t == "(" || t == "[" || t == "{") ++enest
    else if (t == ")" || t == "]" || t == "}") --enest
    else if (enest == 0 && t == ",") eexpect = 1
    else if (enest == 0 && eexpect && is_ident(t)) { declare(t, line, "decl", ""); eexpect = 0 }
    return
  }
  if (pdepth == 0) {
    if (t == "}") { pop(); reset_statement(); return }
    if (t == ";") { statement(";"); reset_statement(); return }
    if (t == "{") { statement("{"); reset_statement(); return }
  }
  if (t == "(" || t == "[" || t == "{") ++pdepth
  else if (t == ")" || t == "]" || t == "}") --pdepth
  st[++n] = t; stl[n] = line
}
function tokens(s, line,    c) {
  while (s != "") {
    if (match(s, /^[ \t\r\f\v]+/)) { s = substr(s, RLENGTH + 1); continue }
    if (match(s, /^[A-Za-z_][A-Za-z_0-9]*/) || match(s, /^[0-9][A-Za-z_0-9.]*/)) {
      on_token(substr(s, 1, RLENGTH), line); s = substr(s, RLENGTH + 1); continue
    }
    if (match(s, /^(::|==|!=|<=|>=|->|&&|\|\||[-+*\/%|&^]=)/)) {
      if (RLENGTH == 2 && substr(s, 1, 2) == "::") on_token("::", line)
      else on_token("op", line)
      s = substr(s, RLENGTH + 1); continue
    }
    c = substr(s, 1, 1); s = substr(s, 2)
    if (c ~ /[][{}();,=<>"*&]/) on_token(c, line)
  }
}
# The line without comments, with each string or character literal as one quote mark.
function clean(s,    out, p, mark) {
  out = ""
  while (s != "") {
    if (in_block) {
      p = index(s, "*/"); if (!p) return out
      s = substr(s, p + 2); in_block = 0; out = out " "; continue
    }
    if (in_raw) {
      p = index(s, ")" raw_end "\""); if (!p) return out
      s = substr(s, p + length(raw_end) + 2); in_raw = 0; out = out " \" "; continue
    }
    if (!match(s, /\/\/|\/\*|"|\047/)) return out s
    out = out substr(s, 1, RSTART - 1); mark = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH)
    if (mark == "//") return out
    if (mark == "/*") { in_block = 1; continue }
    if (mark == "\"") {
      if (out ~ /R$/) {
        p = index(s, "("); raw_end = substr(s, 1, p - 1); s = substr(s, p + 1); in_raw = 1
        out = substr(out, 1, length(out) - 1)
        continue
      }
      if (match(s, /^([^"\\]|\\.)*"/)) s = substr(s, RLENGTH + 1); else s = ""
      out = out " \" "
      continue
    }
    # A digit separator (1\0470000) or a character literal.
    if (out ~ /[0-9A-Fa-f]$/ && s ~ /^[0-9A-Fa-f]/) continue
    if (match(s, /^([^\047\\]|\\.)*\047/)) s = substr(s, RLENGTH + 1); else s = ""
    out = out " 0 "
  }
  return out
}
# A table of rows ("ROW(NAME, ...)") included inside a namespace declares the first argument of each row there.
function read_rows(path, line,    row_line, text) {
  while ((getline text < path) > 0)
    if (match(text, /^[ \t]*[A-Za-z_][A-Za-z_0-9]*\([ \t]*[A-Za-z_][A-Za-z_0-9]*/)) {
      text = substr(text, RSTART, RLENGTH); sub(/.*\([ \t]*/, "", text)
      declare(text, line, "decl", "")
    }
  close(path)
}
function read_file(path,    line, number, text, directive) {
  file = path; sd = 0; in_block = 0; in_raw = 0; directive = 0; number = 0
  reset_statement()
  while ((getline line < path) > 0) {
    ++number
    if (directive || (!in_block && !in_raw && line ~ /^[ \t]*#/)) {
      if (!directive && scope_path() != "" && match(line, /^[ \t]*#[ \t]*include[ \t]*"[^"]*\.inc"/)) {
        text = substr(line, RSTART, RLENGTH); sub(/^[^"]*"/, "", text); sub(/"$/, "", text)
        read_rows(text, number)
      }
      directive = line ~ /\\$/
      continue
    }
    tokens(clean(line), number)
  }
  close(path)
}
function is_source(path) { return path ~ /\.(c|cc|cpp)$/ }
# The target a file is compiled in: its row of the table, tests/support, or its folder.
function target_of(path,    r, best, folder) {
  best = ""
  for (r in row)
    if (index(path, r "/") == 1 && length(r) > length(best)) best = r
  if (best != "") return best
  if (index(path, "tests/support/") == 1) return "tests/support"
  if (path ~ /^bench\/bench_[^\/]*$/) return path
  folder = path; sub(/\/[^\/]*$/, "", folder)
  return folder
}
function fault(key, text) { if (!(key in told)) { told[key] = 1; print text; ++faults } }
BEGIN {
  split("alignas alignof auto bool char char8_t char16_t char32_t class const consteval constexpr constinit " \
        "decltype double enum explicit extern final float friend inline int long mutable noexcept operator " \
        "override register short signed sizeof static struct thread_local typename union unsigned virtual " \
        "void volatile wchar_t return", words, " ")
  for (w in words) KEYWORD[words[w]] = 1
  count = split(rows, list, "\n")
  for (w = 1; w <= count; ++w) if (list[w] != "") row[list[w]] = 1
}
{ read_file($0) }
END {
  # The file-scope names of the sources, by target and name.
  for (k = 1; k <= nd; ++k)
    if (d_scope[k] == "" && is_source(d_file[k])) {
      key = target_of(d_file[k]) SUBSEP d_name[k]
      at[key] = at[key] " " k
    }
  for (k = 1; k <= nd; ++k)
    if (d_scope[k] != "")
      members[d_scope[k]] = members[d_scope[k]] " " k
  for (r = 1; r <= nr; ++r) {
    if (r_scope[r] != "") continue
    ns = r_ns[r]
    where = r_file[r] ":" r_line[r]
    if (!(ns in namespaces)) {
      fault(where, where ": using namespace " ns " at file scope names a namespace this project does not declare, " \
            "and a batch carries it into the sources after this one (docs/developers.md, batched build)")
      continue
    }
    target = target_of(r_file[r])
    count = split(members[ns], list, " ")
    for (m = 1; m <= count; ++m) {
      name = d_name[list[m]]
      if (!((target SUBSEP name) in at)) continue
      hits = split(at[target SUBSEP name], found, " ")
      for (h = 1; h <= hits; ++h) {
        k = found[h]
        if (d_kind[k] == "using" && d_entity[k] == ns "::" name) continue
        fault(k SUBSEP ns SUBSEP target, d_file[k] ":" d_line[k] ": declares " name " at file scope, and namespace " ns " declares it too (" \
              d_file[list[m]] ":" d_line[list[m]] "), which " where " brings in at file scope: in one batch " \
              "either may take the other'"'"'s calls (docs/developers.md, batched build)")
      }
    }
  }
  for (k = 1; k <= nd; ++k) {
    if (d_kind[k] != "using" || d_scope[k] != "" || !is_source(d_file[k])) continue
    hits = split(at[target_of(d_file[k]) SUBSEP d_name[k]], found, " ")
    for (h = 1; h <= hits; ++h) {
      m = found[h]
      if (d_file[m] == d_file[k] || (d_kind[m] == "using" && d_entity[m] == d_entity[k])) continue
      fault(k SUBSEP m, d_file[k] ":" d_line[k] ": brings " d_entity[k] " in at file scope, and " d_file[m] ":" d_line[m] \
            " declares " d_name[k] " at file scope: in one batch either may take the other'"'"'s calls " \
            "(docs/developers.md, batched build)")
    }
  }
  # Rule 5: two namespaces that sources of one target bring in at file scope declare no name in
  # common: in a batch that brings in both, a use of that name is ambiguous, and which sources meet
  # in a batch moves as sources come and go.
  for (r = 1; r <= nr; ++r) {
    key = target_of(r_file[r]) SUBSEP r_ns[r]
    if (r_scope[r] == "" && (r_ns[r] in namespaces) && !(key in brought)) brought[key] = r
  }
  for (a in brought)
    for (b in brought) {
      split(a, pa, SUBSEP); split(b, pb, SUBSEP)
      if (pa[1] != pb[1] || pa[2] >= pb[2]) continue
      split("", declared_in_a)
      count = split(members[pa[2]], list, " ")
      for (m = 1; m <= count; ++m) declared_in_a[d_name[list[m]]] = list[m]
      count = split(members[pb[2]], list, " ")
      for (m = 1; m <= count; ++m) {
        g = list[m]
        if (!(d_name[g] in declared_in_a)) continue
        k = declared_in_a[d_name[g]]
        fault(pa[2] SUBSEP pb[2] SUBSEP d_name[g], d_file[g] ":" d_line[g] ": namespace " pb[2] " declares " d_name[g] \
              ", and namespace " pa[2] " declares it too (" d_file[k] ":" d_line[k] "); " r_file[brought[a]] ":" \
              r_line[brought[a]] " brings in " pa[2] " and " r_file[brought[b]] ":" r_line[brought[b]] " " pb[2] \
              " at file scope: in one batch the name is ambiguous (docs/developers.md, batched build)")
      }
    }
  # Rule 4: a type a source defines for itself (in its anonymous namespace) is defined at file scope
  # by no other source of its target: in one batch the two definitions meet, and the batch does not
  # compile.
  for (key in at) {
    hits = split(at[key], found, " ")
    for (h = 1; h <= hits; ++h) {
      k = found[h]
      if (!d_local[k] || !d_type[k]) continue
      for (g = 1; g <= hits; ++g) {
        m = found[g]
        if (d_file[m] == d_file[k] || !d_type[m] || (d_local[m] && m < k)) continue
        fault(k SUBSEP m SUBSEP "type", d_file[k] ":" d_line[k] ": defines " d_name[k] " in its anonymous namespace, and " \
              d_file[m] ":" d_line[m] " defines " d_name[k] " at file scope too: in one batch the two definitions meet " \
              "and the batch does not compile (docs/developers.md, batched build)")
      }
    }
  }
  exit faults > 0 ? 1 : 0
}
'
