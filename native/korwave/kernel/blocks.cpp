// The source text of a function, read from the lines of its file as
// inspect.getsource reads it, without tokenizing in Python.
//
// getsource takes the lines from the definition's first line (its first
// decorator, or `def`) to the end of the block that inspect.BlockFinder finds
// in the token stream of the tokenize module.  The scanner below makes the
// tokens that BlockFinder acts on (NEWLINE, NL, COMMENT, INDENT, DEDENT, the
// words `def`, `class`, `lambda` and the operator `@`; anything else is one
// token of no interest) and feeds them to the same rules.  It follows only
// lines made of spaces for indentation, names, numbers, operators, brackets,
// comments and plain one-line strings; on anything else (tabs, form feeds,
// carriage returns, a backslash that continues a line, a triple-quoted or
// prefixed string, a string that a line does not close, a character outside
// ASCII outside strings and comments, an indentation that matches no outer
// level, a bracket closed that was not open, the end of the lines inside
// brackets or without a final line feed) it gives up, and the caller asks
// inspect.  The rules are those of the tokenize module of Python 3.11, which
// is written in Python and makes getsource slow; later interpreters tokenize
// in C and are asked always.
#include "kernel.hpp"

namespace kn {

namespace {

enum class Tok { Newline, Nl, Comment, Indent, Dedent, Other, End };
enum class Word { None, At, Def, Lambda };

// inspect.BlockFinder's rules.  eat() returns false where BlockFinder raises
// EndOfBlock.
struct BlockFinder {
    int indent = 0;
    bool islambda = false, started = false, passline = false, indecorator = false;
    Py_ssize_t last = 1;
    Py_ssize_t body_col0 = -1;

    bool eat(Tok type, Word word, Py_ssize_t row, Py_ssize_t col, Py_ssize_t end_col) {
        if (!started && !indecorator) {
            if (word == Word::At) {
                indecorator = true;
            } else if (word == Word::Def || word == Word::Lambda) {
                islambda = word == Word::Lambda;
                started = true;
            }
            passline = true;
        } else if (type == Tok::Newline) {
            passline = false;
            last = row;
            if (islambda) return false;
            indecorator = false;
        } else if (passline) {
        } else if (type == Tok::Indent) {
            if (body_col0 < 0 && started) body_col0 = end_col;
            ++indent;
            passline = true;
        } else if (type == Tok::Dedent) {
            if (--indent <= 0) return false;
        } else if (type == Tok::Comment) {
            if (body_col0 >= 0 && col >= body_col0) last = row;
        } else if (indent == 0 && type != Tok::Nl) {
            return false;
        }
        return true;
    }
};

bool name_start(Py_UCS4 c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(Py_UCS4 c) { return name_start(c) || (c >= '0' && c <= '9'); }

class Scanner {
public:
    explicit Scanner(BlockFinder& finder) : finder_(finder) {}

    // Feeds one line (row counts from 1); false when the block ended, and
    // sets gave_up when the line holds what the scanner does not follow.
    bool line(PyObject* text, Py_ssize_t row) {
        row_ = row;
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
        if (n == 0 || at(n - 1) != '\n') return give_up();
        for (Py_ssize_t i = 0; i < n - 1; ++i) {
            Py_UCS4 c = at(i);
            if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v' || c == 0) return give_up();
        }
        Py_ssize_t pos = 0;
        if (depth_ == 0) {
            while (at(pos) == ' ') ++pos;
            if (at(pos) == '\n') return eat(Tok::Nl, pos);
            if (at(pos) == '#') return eat(Tok::Comment, pos) && eat(Tok::Nl, n - 1);
            if (pos > indents_.back()) {
                indents_.push_back(pos);
                if (!eat(Tok::Indent, 0, Word::None, pos)) return false;
            }
            while (pos < indents_.back()) {
                indents_.pop_back();
                if (!eat(Tok::Dedent, pos)) return false;
            }
            if (pos != indents_.back()) return give_up();
        }
        bool tokens = false;
        while (true) {
            Py_UCS4 c = at(pos);
            if (c == ' ') {
                ++pos;
            } else if (c == '\n') {
                break;
            } else if (c == '#') {
                if (!eat(Tok::Comment, pos)) return false;
                break;
            } else if (c == '\\' || c >= 0x80) {
                return give_up();
            } else if (c == '\'' || c == '"') {
                if (at(pos + 1) == c && at(pos + 2) == c) return give_up();
                Py_ssize_t i = pos + 1;
                while (at(i) != c) {
                    if (at(i) == '\n') return give_up();
                    i += at(i) == '\\' ? 2 : 1;
                    if (i >= n) return give_up();
                }
                if (!eat(Tok::Other, pos)) return false;
                tokens = true;
                pos = i + 1;
            } else if (name_start(c)) {
                Py_ssize_t i = pos;
                while (name_char(at(i))) ++i;
                if (at(i) == '\'' || at(i) == '"' || at(i) >= 0x80) return give_up();
                Word word = Word::None;
                if (equals(kind, data, pos, i, "def") || equals(kind, data, pos, i, "class")) word = Word::Def;
                if (equals(kind, data, pos, i, "lambda")) word = Word::Lambda;
                if (!eat(Tok::Other, pos, word)) return false;
                tokens = true;
                pos = i;
            } else {
                if (c == '(' || c == '[' || c == '{') ++depth_;
                if (c == ')' || c == ']' || c == '}') {
                    if (depth_ == 0) return give_up();
                    --depth_;
                }
                Word word = c == '@' && at(pos + 1) != '=' ? Word::At : Word::None;
                if (!eat(Tok::Other, pos, word)) return false;
                tokens = true;
                ++pos;
            }
        }
        // A line that ends inside brackets ends with NL, one with tokens at
        // bracket depth 0 with NEWLINE.
        return eat(depth_ == 0 && tokens ? Tok::Newline : Tok::Nl, pos);
    }

    // The end of the lines: the dedents of the open levels, then the end.
    bool end() {
        if (depth_ > 0) return give_up();
        for (size_t i = 1; i < indents_.size(); ++i)
            if (!eat(Tok::Dedent, 0)) return false;
        return eat(Tok::End, 0);
    }

    bool gave_up = false;

private:
    bool give_up() {
        gave_up = true;
        return false;
    }
    bool eat(Tok type, Py_ssize_t col, Word word = Word::None, Py_ssize_t end_col = 0) {
        return finder_.eat(type, word, row_, col, end_col);
    }
    static bool equals(int kind, const void* data, Py_ssize_t from, Py_ssize_t to, const char* word) {
        Py_ssize_t i = from;
        for (; *word; ++word, ++i)
            if (i >= to || PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(*word)) return false;
        return i == to;
    }

    BlockFinder& finder_;
    std::vector<Py_ssize_t> indents_{0};
    Py_ssize_t depth_ = 0;
    Py_ssize_t row_ = 0;
};

}  // namespace

bool opens_definition(PyObject* line) {
    const int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    Py_ssize_t i = 0;
    while (i < n && PyUnicode_READ(kind, data, i) == ' ') ++i;
    if (i < n && PyUnicode_READ(kind, data, i) == '@') return true;
    const char* def = "def ";
    for (int k = 0; k < 4; ++k, ++i)
        if (i >= n || PyUnicode_READ(kind, data, i) != static_cast<Py_UCS4>(def[k])) return false;
    return true;
}

py::object function_block(PyObject* lines, Py_ssize_t first) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)lines, (void)first;
    return {};
#else
    if (!PyList_CheckExact(lines) || first < 0 || first >= PyList_GET_SIZE(lines)) return {};
    const Py_ssize_t n = PyList_GET_SIZE(lines);
    PyObject* head = PyList_GET_ITEM(lines, first);
    if (!PyUnicode_CheckExact(head) || !opens_definition(head)) return {};
    BlockFinder finder;
    Scanner scanner(finder);
    bool open = true;
    for (Py_ssize_t i = first; i < n && open; ++i) {
        PyObject* line = PyList_GET_ITEM(lines, i);  // no code runs while the lines are read
        if (!PyUnicode_CheckExact(line)) return {};
        open = scanner.line(line, i - first + 1);
    }
    if (open) scanner.end();
    if (scanner.gave_up) return {};
    py::object block = zyv::steal(PyList_GetSlice(lines, first, first + finder.last));
    return zyv::steal(PyUnicode_Join(zyv::interned(""), block.ptr()));
#endif
}

}  // namespace kn
