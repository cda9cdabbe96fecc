# Turns docs/command.md into the photometa(1) man page, written to `out`
# (-v out=FILE) or standard output. The Markdown is kept to what this turns
# well: "# name(section)", "## SECTION", "### Subsection", one-line
# paragraphs, a term line followed by ": definition", ``` blocks, `code`,
# **bold** and *italic*. POSIX awk only.

function emit(s) {
    # A heading starts its own paragraph (and NAME must be followed by text).
    if (s == ".PP" && last ~ /^\.S[HS] /) return
    last = s
    if (out != "") print s > out
    else print s
}

function escape(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    return s
}

# A line that would start with a control character is kept as text.
function line_start(s) {
    if (s ~ /^[.']/) return "\\&" s
    return s
}

# `code` and **bold** in bold, *words* in italic.
function inline(s,    done, c) {
    s = escape(s)
    done = ""
    while (match(s, /`[^`]*`|\*\*[^*]+\*\*|\*[^*]+\*/)) {
        c = substr(s, RSTART, RLENGTH)
        done = done substr(s, 1, RSTART - 1)
        if (substr(c, 1, 1) == "`") done = done "\\fB" substr(c, 2, RLENGTH - 2) "\\fR"
        else if (substr(c, 1, 2) == "**") done = done "\\fB" substr(c, 3, RLENGTH - 4) "\\fR"
        else done = done "\\fI" substr(c, 2, RLENGTH - 2) "\\fR"
        s = substr(s, RSTART + RLENGTH)
    }
    return line_start(done s)
}

# A line held after a blank one is a paragraph unless a definition follows.
function flush_held(macro) {
    if (held == "") return
    emit(macro)
    emit(inline(held))
    held = ""
}

BEGIN { code = 0; held = ""; blank = 1 }

/^```/ {
    flush_held(".PP")
    if (code) { emit(".fi"); emit(".RE"); code = 0 }
    else { emit(".PP"); emit(".RS 4"); emit(".nf"); code = 1 }
    next
}
code { emit(line_start(escape($0))); next }

/^# / {
    name = substr($0, 3); sub(/\(.*/, "", name)
    section = $0; sub(/^[^(]*\(/, "", section); sub(/\).*/, "", section)
    emit(sprintf(".TH %s %s \"\" \"%s %s\"", toupper(name), section, name, ENVIRON["MAN_VERSION"]))
    next
}
/^## / { flush_held(".PP"); emit(".SH " toupper(substr($0, 4))); next }
/^### / { flush_held(".PP"); emit(".SS " substr($0, 5)); next }
/^: / { flush_held(".TP"); emit(inline(substr($0, 3))); next }
/^$/ { flush_held(".PP"); blank = 1; next }
{
    flush_held(".PP")
    if (blank) { held = $0; blank = 0; next }
    emit(inline($0))
}
END { flush_held(".PP") }
