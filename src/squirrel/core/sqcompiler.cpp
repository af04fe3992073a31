// Lexer and single-pass compiler: Squirrel source to register bytecode.
#include "sqobject.h"
#include "sqopcodes.h"

#include <cmath>
#include <cstdarg>
#include <functional>
#include <map>

namespace {

// Token codes. A token made of a single character is returned as that character's own code. The
// named tokens start at 258, above every byte value, so the two never collide. TK_EOF is 0, the
// same value ReadChar stores at the end of input.
enum Tok {
    TK_EOF = 0,
    TK_IDENTIFIER = 258, TK_STRING_LITERAL, TK_INTEGER, TK_FLOAT,
    TK_BASE, TK_DELETE, TK_EQ, TK_NE, TK_LE, TK_GE, TK_SWITCH, TK_ARROW, TK_AND, TK_OR, TK_IF, TK_ELSE,
    TK_WHILE, TK_BREAK, TK_FOR, TK_DO, TK_NULL, TK_FOREACH, TK_IN, TK_NEWSLOT, TK_MODULO, TK_LOCAL, TK_CLONE,
    TK_FUNCTION, TK_RETURN, TK_TYPEOF, TK_UMINUS, TK_PLUSEQ, TK_MINUSEQ, TK_CONTINUE, TK_YIELD, TK_TRY,
    TK_CATCH, TK_THROW, TK_SHIFTL, TK_SHIFTR, TK_RESUME, TK_DOUBLE_COLON, TK_CASE, TK_DEFAULT, TK_THIS,
    TK_PLUSPLUS, TK_MINUSMINUS, TK_3WAYSCMP, TK_USHIFTR, TK_CLASS, TK_EXTENDS, TK_CONSTRUCTOR, TK_INSTANCEOF,
    TK_VARPARAMS, TK___LINE__, TK___FILE__, TK_TRUE, TK_FALSE, TK_MULEQ, TK_DIVEQ, TK_MODEQ, TK_ATTR_OPEN,
    TK_ATTR_CLOSE, TK_STATIC, TK_ENUM, TK_CONST, TK_RAWCALL
};

// Both the lexer and the compiler throw this after the message and position have been stored
// through SetError. sqCompile catches it and reports the stored text.
struct CompileError {};

// Maps each reserved word to its token. ReadID looks a scanned word up here, and TokName searches
// the map in reverse to print a keyword token. The map is a function-local static, built on the
// first call.
const std::map<std::string, int>& keywords() {
    static const std::map<std::string, int> k = {
        {"while", TK_WHILE}, {"do", TK_DO}, {"if", TK_IF}, {"else", TK_ELSE}, {"break", TK_BREAK},
        {"continue", TK_CONTINUE}, {"return", TK_RETURN}, {"null", TK_NULL}, {"function", TK_FUNCTION},
        {"local", TK_LOCAL}, {"for", TK_FOR}, {"foreach", TK_FOREACH}, {"in", TK_IN}, {"typeof", TK_TYPEOF},
        {"base", TK_BASE}, {"delete", TK_DELETE}, {"try", TK_TRY}, {"catch", TK_CATCH}, {"throw", TK_THROW},
        {"clone", TK_CLONE}, {"yield", TK_YIELD}, {"resume", TK_RESUME}, {"switch", TK_SWITCH}, {"case", TK_CASE},
        {"default", TK_DEFAULT}, {"this", TK_THIS}, {"class", TK_CLASS}, {"extends", TK_EXTENDS},
        {"constructor", TK_CONSTRUCTOR}, {"instanceof", TK_INSTANCEOF}, {"true", TK_TRUE}, {"false", TK_FALSE},
        {"static", TK_STATIC}, {"enum", TK_ENUM}, {"const", TK_CONST}, {"__LINE__", TK___LINE__},
        {"__FILE__", TK___FILE__}, {"rawcall", TK_RAWCALL}};
    return k;
}

// Pulls characters one at a time through the read callback and turns them into tokens. A token's
// value is left in _svalue, _nvalue or _fvalue, and the compiler must pick it up before the next
// Lex call overwrites it.
struct Lexer {
    SQLEXREADFUNC _readf;
    SQUserPointer _up;
    // The current character, or 0 once the input is exhausted. Every scanning routine looks at it
    // before deciding whether to consume it with Next.
    int _currdata = 0;
    SQInteger _currentline = 1, _currentcolumn = 0;
    // The line the lexer was on when the latest Lex call started, which is where the token before
    // the current one ended. Emit stamps instructions with this line, not with the lexer's current
    // line.
    SQInteger _lasttokenline = 1;
    // _curtoken is the token just returned and _prevtoken the one before it. A newline is recorded
    // as the pseudo-token '\n', so _prevtoken == '\n' tells the compiler that a line break
    // separated the current token from the previous one.
    int _prevtoken = -1, _curtoken = -1;
    std::string _svalue;
    SQInteger _nvalue = 0;
    SQFloat _fvalue = 0;
    std::string _longstr;
    // Called with the message before Error throws. The compiler installs a callback that stores
    // the message together with the lexer's line and column.
    std::function<void(const char*)> _error;

    // Every read after the first counts a column, the read that finds the end
    // of the input too: error columns are the lexer's position when raised.
    void Next() {
        ReadChar();
        _currentcolumn++;
    }
    void ReadChar() {
        SQInteger t = _readf(_up);
        // A value above MAX_CHAR from the callback is rejected. A 0 marks the end of input.
        if (t > MAX_CHAR) Error("Invalid character");
        _currdata = t != 0 ? (int)t : 0; // 0: end of input
    }
    // Reports through _error and then unwinds with CompileError, so this never returns to its
    // caller.
    [[noreturn]] void Error(const char* s) { _error(s); throw CompileError(); }
    // Reads the first character so that _currdata is valid before the first Lex. The column stays
    // 0 because ReadChar, unlike Next, does not count the character.
    void Init(SQLEXREADFUNC rg, SQUserPointer up) { _readf = rg; _up = up; _currentline = 1; _currentcolumn = 0; ReadChar(); }

    // Skips blanks, newlines and comments, then scans one token and returns its code.
    // Multi-character operators are matched greedily by peeking at the following characters: '<'
    // then '=' then '>' gives TK_3WAYSCMP, while '<' then '=' followed by anything else gives
    // TK_LE.
    int Lex() {
        _lasttokenline = _currentline;
        while (_currdata != 0) {
            switch (_currdata) {
            case '\t': case '\r': case ' ': Next(); continue;
            // A newline is not a token, but it is stored in _curtoken so that the next Ret moves
            // it into _prevtoken. The column restarts at 1 after the Next that moves past the
            // newline.
            case '\n': _currentline++; _prevtoken = _curtoken; _curtoken = '\n'; Next(); _currentcolumn = 1; continue;
            case '#': LexLineComment(); continue;
            // A slash may open a block or line comment, or form '/=', the attribute closer '/>' or
            // plain division. The comment cases continue the outer loop to scan the next real
            // token.
            case '/':
                Next();
                switch (_currdata) {
                case '*': Next(); LexBlockComment(); continue;
                case '/': LexLineComment(); continue;
                case '=': Next(); return Ret(TK_DIVEQ);
                case '>': Next(); return Ret(TK_ATTR_CLOSE);
                default: return Ret('/');
                }
            case '=': Next(); if (_currdata != '=') return Ret('='); Next(); return Ret(TK_EQ);
            case '<':
                Next();
                switch (_currdata) {
                case '=': Next(); if (_currdata == '>') { Next(); return Ret(TK_3WAYSCMP); } return Ret(TK_LE);
                case '-': Next(); return Ret(TK_NEWSLOT);
                case '<': Next(); return Ret(TK_SHIFTL);
                case '/': Next(); return Ret(TK_ATTR_OPEN);
                }
                return Ret('<');
            case '>':
                Next();
                if (_currdata == '=') { Next(); return Ret(TK_GE); }
                if (_currdata == '>') { Next(); if (_currdata == '>') { Next(); return Ret(TK_USHIFTR); } return Ret(TK_SHIFTR); }
                return Ret('>');
            case '!': Next(); if (_currdata != '=') return Ret('!'); Next(); return Ret(TK_NE);
            // '@' followed by a double quote starts a verbatim string. Any other '@' is a token on
            // its own, which Factor reads as the start of a lambda.
            case '@': {
                Next();
                if (_currdata != '"') return Ret('@');
                return Ret(ReadString('"', true));
            }
            // A single quote reads a character constant, which ReadString returns as TK_INTEGER. A
            // double quote yields TK_STRING_LITERAL.
            case '"': case '\'': { int d = _currdata; return Ret(ReadString(d, false)); }
            case '{': case '}': case '(': case ')': case '[': case ']': case ';': case ',': case '?': case '^': case '~': {
                int r = _currdata; Next(); return Ret(r);
            }
            // One dot is member access, three dots form TK_VARPARAMS, and exactly two dots are an
            // error.
            case '.': {
                Next();
                if (_currdata != '.') return Ret('.');
                Next();
                if (_currdata != '.') Error("invalid token '..'");
                Next();
                return Ret(TK_VARPARAMS);
            }
            case '&': Next(); if (_currdata != '&') return Ret('&'); Next(); return Ret(TK_AND);
            case '|': Next(); if (_currdata != '|') return Ret('|'); Next(); return Ret(TK_OR);
            case ':': Next(); if (_currdata != ':') return Ret(':'); Next(); return Ret(TK_DOUBLE_COLON);
            case '*': Next(); if (_currdata == '=') { Next(); return Ret(TK_MULEQ); } return Ret('*');
            case '%': Next(); if (_currdata == '=') { Next(); return Ret(TK_MODEQ); } return Ret('%');
            case '-':
                Next();
                if (_currdata == '=') { Next(); return Ret(TK_MINUSEQ); }
                if (_currdata == '-') { Next(); return Ret(TK_MINUSMINUS); }
                return Ret('-');
            case '+':
                Next();
                if (_currdata == '=') { Next(); return Ret(TK_PLUSEQ); }
                if (_currdata == '+') { Next(); return Ret(TK_PLUSPLUS); }
                return Ret('+');
            default:
                // A digit starts a number, and a letter or underscore starts an identifier or
                // keyword. Other control characters are rejected. Any remaining character is
                // returned as a token whose code is the character itself.
                if (isdigit(_currdata)) return Ret(ReadNumber());
                if (isalpha(_currdata) || _currdata == '_') return Ret(ReadID());
                if (iscntrl(_currdata)) { char b[64]; snprintf(b, sizeof b, "unexpected character(control)"); Error(b); }
                { int c = _currdata; Next(); return Ret(c); }
            }
        }
        return Ret(TK_EOF);
    }
    // Every token leaves through here, so _prevtoken and _curtoken shift exactly once per returned
    // token.
    int Ret(int t) { _prevtoken = _curtoken; _curtoken = t; return t; }
    void LexBlockComment() {
        for (;;) {
            switch (_currdata) {
            case '*': Next(); if (_currdata == '/') { Next(); return; } continue;
            case '\n': _currentline++; Next(); continue;
            case 0: Error("missing \"*/\" in comment");
            default: Next();
            }
        }
    }
    // Stops before the newline, so Lex still sees the '\n' and counts the line.
    void LexLineComment() { do { Next(); } while (_currdata != '\n' && _currdata != 0); }
    // Collects letters, digits and underscores. It returns the keyword token if the word is
    // reserved, otherwise TK_IDENTIFIER with the word left in _svalue.
    int ReadID() {
        _svalue.clear();
        do { _svalue.push_back((char)_currdata); Next(); } while (isalnum(_currdata) || _currdata == '_');
        auto it = keywords().find(_svalue);
        if (it != keywords().end()) return it->second;
        return TK_IDENTIFIER;
    }
    static bool isodigit(int c) { return c >= '0' && c <= '7'; }
    // Scans a number literal that starts with a digit. A leading 0 followed by x or X reads hex,
    // and a leading 0 followed by an octal digit reads octal. Anything else is decimal, where a
    // '.' makes it a float and an 'e' or 'E' makes it scientific. Integers land in _nvalue and
    // floats in _fvalue.
    int ReadNumber() {
        enum { TINT, TFLOAT, THEX, TSCIENTIFIC, TOCTAL } type = TINT;
        int firstchar = _currdata;
        _svalue.clear();
        Next();
        // "0x1F" gives THEX with _svalue "1F", and "017" gives TOCTAL with "17". A lone "0" or
        // "0.5" falls to the decimal branch.
        if (firstchar == '0' && (toupper(_currdata) == 'X' || isodigit(_currdata))) {
            if (isodigit(_currdata)) {
                type = TOCTAL;
                while (isodigit(_currdata)) { _svalue.push_back((char)_currdata); Next(); }
                // Octal digits followed by an 8 or a 9, as in "078", are an error rather than two
                // numbers.
                if (isdigit(_currdata)) Error("invalid octal number");
            } else {
                // Skips the 'x', so the collected digits exclude it. More than 16 hex digits are
                // refused.
                Next();
                type = THEX;
                while (isxdigit(_currdata)) { _svalue.push_back((char)_currdata); Next(); }
                if (_svalue.size() > 16) Error("too many digits for an Hex number");
            }
        } else {
            _svalue.push_back((char)firstchar);
            // Digits, dots and exponent markers are taken in one pass. For example, "1.5e-3"
            // collects "1.5e-3", ends as TSCIENTIFIC, and strtod converts it.
            while (_currdata == '.' || isdigit(_currdata) || _currdata == 'e' || _currdata == 'E') {
                if (_currdata == '.') type = TFLOAT;
                if (_currdata == 'e' || _currdata == 'E') {
                    if (type != TFLOAT) type = TSCIENTIFIC;
                    _svalue.push_back((char)_currdata);
                    Next();
                    if (_currdata == '+' || _currdata == '-') { _svalue.push_back((char)_currdata); Next(); }
                    // The exponent needs at least one digit after its optional sign, so "1e+" is
                    // an error.
                    if (!isdigit(_currdata)) Error("exponent expected");
                    type = TSCIENTIFIC;
                }
                // Appends the current digit or dot. After an exponent marker, this is the first
                // exponent digit, which was checked just above.
                _svalue.push_back((char)_currdata);
                Next();
            }
        }
        switch (type) {
        case TSCIENTIFIC: case TFLOAT: _fvalue = (SQFloat)strtod(_svalue.c_str(), nullptr); return TK_FLOAT;
        case TINT: {
            // digits beyond 64 bits wrap around
            SQUnsignedInteger n = 0;
            // Accumulates in unsigned arithmetic, so an oversized decimal literal wraps modulo the
            // integer width instead of failing.
            for (char ch : _svalue) n = n * 10 + (SQUnsignedInteger)(ch - '0');
            _nvalue = (SQInteger)n;
            return TK_INTEGER;
        }
        // strtoull parses the collected digits, which carry neither the 0x prefix nor the leading
        // 0.
        case THEX: _nvalue = (SQInteger)strtoull(_svalue.c_str(), nullptr, 16); return TK_INTEGER;
        case TOCTAL: _nvalue = (SQInteger)strtoull(_svalue.c_str(), nullptr, 8); return TK_INTEGER;
        }
        return TK_INTEGER;
    }
    // Scans a string or character literal after its opening delimiter. Regular strings decode
    // backslash escapes and reject raw newlines. Verbatim strings (@"...") keep backslashes and
    // newlines as written and use a doubled quote for one quote character.
    int ReadString(int ndelim, bool verbatim) {
        _svalue.clear();
        Next();
        if (_currdata == 0) return TK_EOF;
        for (;;) {
            while (_currdata != ndelim) {
                switch (_currdata) {
                // End of input inside the literal is an error. Error does not return, so this case
                // never falls through.
                case 0: Error("unfinished string");
                case '\n':
                    if (!verbatim) Error("newline in a constant");
                    // Reachable only for verbatim strings. The newline is kept and the line count
                    // advanced.
                    _svalue.push_back((char)_currdata); Next(); _currentline++;
                    break;
                case '\\':
                    if (verbatim) { _svalue.push_back('\\'); Next(); break; }
                    Next();
                    switch (_currdata) {
                    case 'x': case 'u': case 'U': {
                        int maxdigits = _currdata == 'x' ? 2 : (_currdata == 'u' ? 4 : 8);
                        Next();
                        if (!isxdigit(_currdata)) Error("hexadecimal number expected");
                        std::string h;
                        while (isxdigit(_currdata) && (int)h.size() < maxdigits) { h.push_back((char)_currdata); Next(); }
                        unsigned long cp = strtoul(h.c_str(), nullptr, 16);
                        if (maxdigits == 2) _svalue.push_back((char)cp);
                        else AddUTF8(cp);
                        break;
                    }
                    case 't': _svalue.push_back('\t'); Next(); break;
                    case 'a': _svalue.push_back('\a'); Next(); break;
                    case 'b': _svalue.push_back('\b'); Next(); break;
                    case 'n': _svalue.push_back('\n'); Next(); break;
                    case 'r': _svalue.push_back('\r'); Next(); break;
                    case 'v': _svalue.push_back('\v'); Next(); break;
                    case 'f': _svalue.push_back('\f'); Next(); break;
                    // Stores a zero byte. _svalue is a std::string, so the byte is kept and
                    // counted in the length.
                    case '0': _svalue.push_back('\0'); Next(); break;
                    case '\\': _svalue.push_back('\\'); Next(); break;
                    case '"': _svalue.push_back('"'); Next(); break;
                    case '\'': _svalue.push_back('\''); Next(); break;
                    default: Error("unrecognised escaper char");
                    }
                    break;
                default: _svalue.push_back((char)_currdata); Next();
                }
            }
            // Consumes the closing delimiter. In a verbatim string, a second quote right after it
            // stands for one quote character: it is added and scanning resumes, so @"a""b" yields
            // a"b.
            Next();
            if (verbatim && _currdata == '"') { _svalue.push_back('"'); Next(); continue; }
            break;
        }
        // A character constant must hold exactly one byte after escapes. It becomes an integer
        // through signed char, so '\xFF' gives -1 and 'A' gives 65.
        if (ndelim == '\'') {
            if (_svalue.empty()) Error("empty constant");
            if (_svalue.size() > 1) Error("constant too long");
            _nvalue = (SQInteger)(signed char)_svalue[0];
            return TK_INTEGER;
        }
        return TK_STRING_LITERAL;
    }
    // Encodes a code point as 1 to 4 UTF-8 bytes chosen by range: one byte below 0x80, two below
    // 0x800, three below 0x10000, otherwise four. For 0xE9, the bytes are 0xC0 | (0xE9 >> 6) =
    // 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
    void AddUTF8(unsigned long ch) {
        if (ch < 0x80) _svalue.push_back((char)ch);
        else if (ch < 0x800) { _svalue.push_back((char)(0xC0 | (ch >> 6))); _svalue.push_back((char)(0x80 | (ch & 0x3F))); }
        else if (ch < 0x10000) {
            _svalue.push_back((char)(0xE0 | (ch >> 12))); _svalue.push_back((char)(0x80 | ((ch >> 6) & 0x3F)));
            _svalue.push_back((char)(0x80 | (ch & 0x3F)));
        } else {
            _svalue.push_back((char)(0xF0 | (ch >> 18))); _svalue.push_back((char)(0x80 | ((ch >> 12) & 0x3F)));
            _svalue.push_back((char)(0x80 | ((ch >> 6) & 0x3F))); _svalue.push_back((char)(0x80 | (ch & 0x3F)));
        }
    }
};

// Gives the printable name of a token for error messages. Value tokens have fixed names, reserved
// words give their keyword text, and multi-character operators give their spelling. Any other code
// is written as a single character into buf, which must hold at least two chars.
const char* TokName(int tok, char* buf) {
    switch (tok) {
    case TK_IDENTIFIER: return "IDENTIFIER";
    case TK_STRING_LITERAL: return "STRING_LITERAL";
    case TK_INTEGER: return "INTEGER";
    case TK_FLOAT: return "FLOAT";
    }
    for (auto& kv : keywords()) if (kv.second == tok) return kv.first.c_str();
    switch (tok) {
    case TK_EQ: return "=="; case TK_NE: return "!="; case TK_LE: return "<="; case TK_GE: return ">=";
    case TK_AND: return "&&"; case TK_OR: return "||"; case TK_NEWSLOT: return "<-"; case TK_PLUSEQ: return "+=";
    case TK_MINUSEQ: return "-="; case TK_SHIFTL: return "<<"; case TK_SHIFTR: return ">>";
    case TK_DOUBLE_COLON: return "::"; case TK_PLUSPLUS: return "++"; case TK_MINUSMINUS: return "--";
    case TK_3WAYSCMP: return "<=>"; case TK_USHIFTR: return ">>>"; case TK_VARPARAMS: return "...";
    case TK_MULEQ: return "*="; case TK_DIVEQ: return "/="; case TK_MODEQ: return "%="; case TK_ATTR_OPEN: return "</";
    case TK_ATTR_CLOSE: return "/>";
    }
    buf[0] = (char)tok; buf[1] = 0;
    return buf;
}

// ---------------------------------------------------------------------------
struct LocalVar {
    // A named local has a string name. Hidden locals, such as the foreach container copy, carry a
    // non-string name, so FindLocal never finds them and ScopeEnd writes no debug record for them.
    SQObjectPtr name;
    SQInteger reg;
    // The instruction index at the declaration. Together with the index at the end of the scope,
    // it bounds the variable's range in _localvarinfos.
    SQInteger start_op;
    // Set when an inner function captures this local. ScopeEnd then emits OP_CLOSE for the
    // registers being freed.
    bool captured;
};

// One entry per enclosing loop or switch while its body is being compiled.
struct LoopInfo {
    // Positions of the OP_JMP instructions emitted by break and continue. EndLoop or
    // SwitchStatement patches them once the targets are known.
    std::vector<SQInteger> breaks;
    std::vector<SQInteger> continues;
    SQInteger ntraps;     // trap depth when the loop began
    SQInteger nlocals;    // locals count at loop start (registers to close on break)
    // A switch takes breaks but not continues. A continue skips switch entries and targets the
    // nearest real loop.
    bool isswitch;
};

// Key for literal deduplication: the type first, then the raw value bits. An integer and a float
// with the same bits therefore stay distinct, and a string is keyed by its object pointer.
struct LitKey {
    SQObjectType t;
    SQRawObjectVal v;
    bool operator<(const LitKey& o) const { return t != o.t ? t < o.t : v < o.v; }
};

// Compile-time state of one function. A nested function gets its own FuncState, and its parent
// chain leads through the enclosing functions, which is how outer variables are resolved.
struct FuncState {
    FuncState* parent = nullptr;
    SQFunctionProto* proto;
    // Object handle to proto. This handle is what Compile returns, and what a parent stores in
    // _functions.
    SQObjectPtr protoref;
    std::vector<LocalVar> locals;
    // The next free register. Alloc hands it out and raises _stacksize, so the prototype's stack
    // size is the highest register count ever reached.
    SQInteger top = 0;
    // The number of try blocks open at this point in the function. break and continue pop the
    // difference to their loop's depth, and return skips the tail-call rewrite while this is
    // nonzero.
    SQInteger ntraps = 0;
    std::vector<LoopInfo> loops;
    // Literal index by key, so repeated strings and numbers share one slot in _literals.
    std::map<LitKey, SQInteger> litmap;
    // The line of the last _lineinfos entry. A new entry is appended only when an instruction
    // comes from a different line.
    SQInteger lastline = -1;
    SQInteger lastlineop = -1; // line of the last OP_LINE (debug info only)
    // Set whenever a closure is emitted in this function. ForEachStatement clears it around a body
    // and restores it afterwards.
    bool hasclosures = false;
    // The highest instruction index that a patched jump lands on. The peephole rewrites only touch
    // instructions placed after it.
    SQInteger lastjumptarget = -1;
};

// Where an expression's value lives before it is forced into a register. E_REG is a temporary and
// E_LOCAL a named local's register. E_OUTER is a captured variable with outer index k. E_FIELD is
// object r with the key in register k, and E_FIELDK is object r with key literal k. E_GLOBAL is a
// free name whose literal is k. E_CONST is a compile-time value and E_BASE is 'base'.
enum EKind { E_REG, E_LOCAL, E_OUTER, E_FIELD, E_FIELDK, E_GLOBAL, E_CONST, E_BASE };

// Deferring the load lets assignment, ++/-- and calls use the same Exp as a target rather than as
// a copied value.
struct Exp {
    EKind kind = E_REG;
    SQInteger r = 0;      // register (REG/LOCAL/FIELD object)
    SQInteger k = 0;      // key register (FIELD) or literal / outer index
    SQInteger base = 0;   // first temp register used by this expression
    SQObjectPtr cval;     // E_CONST value
    SQObjectPtr cname;    // E_CONST: the constant's name, when it is a named one
    bool isbase = false;  // field of 'base': calls keep the current 'this'
};

// Pulls tokens from the lexer and emits instructions into the FuncState in fs as it parses.
// Statements use recursive descent, and expressions use one function per precedence level.
struct Compiler {
    SQVM* _vm;
    Lexer _lex;
    int _token = 0;
    FuncState* fs = nullptr;
    SQObjectPtr _sourcename;
    bool _raiseerror;
    bool _lineinfo;
    std::string _errmsg;
    SQInteger _errline = 0, _errcol = 0;
    // The shared state's constant table. const and enum declarations go in here at compile time,
    // and ResolveName checks it before falling back to a run-time lookup by name.
    SQTable* _consts;
    // The parser recurses once per nested statement, expression or operand:
    // a limit turns absurd nesting into a compile error instead of a stack overflow
    // (and so does a C stack that runs short first: compiling from deep inside calls).
    static constexpr int kMaxNesting = 1000;
    // The current recursion depth, counted by NestingGuard.
    int _nesting = 0;
    // A scoped counter. Constructing one in Statement, Expression and Factor bounds their combined
    // recursion depth.
    struct NestingGuard {
        Compiler& c;
        // The count is undone by hand before Error throws, because a constructor that throws never
        // runs its destructor.
        explicit NestingGuard(Compiler& owner) : c(owner) {
            if (++c._nesting > kMaxNesting || sqStackLow(kCompileStackMargin)) {
                --c._nesting;
                c.Error("nesting too deep");
            }
        }
        ~NestingGuard() { --c._nesting; }
    };

    Compiler(SQVM* v, SQLEXREADFUNC rg, SQUserPointer up, const char* sourcename, bool raiseerror, bool lineinfo)
        : _vm(v), _raiseerror(raiseerror), _lineinfo(lineinfo) {
        // Names the lexer's error hook SetError, so lexer errors carry the same line and column
        // data as compiler errors.
        _sourcename = SQObjectPtr(_ss(v)->Str(sourcename));
        _lex._error = [this](const char* s) { SetError(s); };
        _lex.Init(rg, up);
        _consts = _table(_ss(v)->_consts);
    }
    // Records the message with the lexer's current line and column. That position may already lie
    // past the token that caused the error.
    void SetError(const char* s) {
        _errmsg = s;
        _errline = _lex._currentline;
        _errcol = _lex._currentcolumn;
    }
    // Formats a printf-style message, truncated to the 512-byte buffer, and throws it as
    // CompileError.
    [[noreturn]] void Error(const char* fmt, ...) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        SetError(buf);
        throw CompileError();
    }
    void Lex() { _token = _lex.Lex(); }
    // Requires the current token to be tok, with TK_CONSTRUCTOR also accepted where TK_IDENTIFIER
    // is expected. It returns the token's value as an object for identifier, string and number
    // tokens, and a default SQObjectPtr otherwise. Then it advances to the next token.
    SQObjectPtr Expect(int tok) {
        // 'constructor' is a keyword but also a valid member name
        if (_token != tok && !(tok == TK_IDENTIFIER && _token == TK_CONSTRUCTOR)) {
            char b[4];
            Error("expected '%s'", TokName(tok, b));
        }
        SQObjectPtr ret;
        switch (tok) {
        case TK_IDENTIFIER: ret = SQObjectPtr(Str(_lex._svalue)); break;
        case TK_STRING_LITERAL: ret = SQObjectPtr(Str(_lex._svalue)); break;
        case TK_INTEGER: ret = SQObjectPtr(_lex._nvalue); break;
        case TK_FLOAT: ret = SQObjectPtr(_lex._fvalue); break;
        }
        Lex();
        return ret;
    }
    SQString* Str(const std::string& s) { return _ss(_vm)->Str(s.data(), (SQInteger)s.size()); }
    // A statement may end at a newline before the current token, at end of input, before '}' or at
    // ';'.
    bool IsEndOfStatement() { return (_lex._prevtoken == '\n') || _token == TK_EOF || _token == '}' || _token == ';'; }
    // Only ';' is consumed. The other terminators are left for the caller.
    void OptionalSemicolon() {
        if (_token == ';') { Lex(); return; }
        if (!IsEndOfStatement()) Error("end of statement expected (; or lf)");
    }

    // ---------------------------------------------------------------- emit
    // Registers are bytes in an instruction: a function may hold more locals (parameters
    // above all) than that, but only the first 256 registers can be named.
    [[noreturn]] void TooManyLocals() { Error("internal compiler error: too many locals"); }
    // Appends one instruction and returns its index. Operands a, b and c must fit in a byte; a
    // negative value, cast to unsigned, also fails the check. d is a 32-bit signed field that
    // holds jump offsets, literal indices and immediates.
    SQInteger Emit(uint8_t op, SQInteger a = 0, SQInteger b = 0, SQInteger c = 0, SQInteger d = 0) {
        if ((SQUnsignedInteger)(a | b | c) > 0xFF) TooManyLocals();
        SQFunctionProto* p = fs->proto;
        SQInteger line = _lex._lasttokenline;
        // Line info is stored run-length: one entry {line, first instruction index} for each
        // change of line.
        if (line != fs->lastline) {
            p->_lineinfos.push_back({line, (SQInteger)p->_instructions.size()});
            fs->lastline = line;
        }
        SQInstruction i;
        i.op = op; i.a = (uint8_t)a; i.b = (uint8_t)b; i.c = (uint8_t)c; i.d = (int32_t)d;
        p->_instructions.push_back(i);
        return (SQInteger)p->_instructions.size() - 1;
    }
    SQInteger Pc() { return (SQInteger)fs->proto->_instructions.size(); }
    // Highest jump target patched so far (an instruction that is a jump target must stay as it is).
    SQInteger LastJumpTarget() { return fs->lastjumptarget; }
    // Jump offsets are relative to the instruction after the jump. A jump at 10 targeting 15 gets
    // d = 4, and a target of at + 1 gives d = 0.
    void PatchJump(SQInteger at, SQInteger target) {
        fs->proto->_instructions[(size_t)at].d = (int32_t)(target - at - 1);
        if (target > fs->lastjumptarget) fs->lastjumptarget = target;
    }
    // Hands out the next register. Callers free registers by lowering fs->top directly.
    SQInteger Alloc() {
        SQInteger r = fs->top++;
        if (fs->top > fs->proto->_stacksize) fs->proto->_stacksize = fs->top;
        return r;
    }
    // Returns the index of o in the function's literal table. Strings, integers and floats are
    // looked up in litmap first, so a constant used twice takes one slot. Values of other types
    // are appended every time.
    SQInteger Literal(const SQObjectPtr& o) {
        LitKey key{o._type, o._unVal.raw};
        bool dedup = o._type == OT_STRING || o._type == OT_INTEGER || o._type == OT_FLOAT;
        if (dedup) {
            auto it = fs->litmap.find(key);
            if (it != fs->litmap.end()) return it->second;
        }
        SQInteger idx = (SQInteger)fs->proto->_literals.size();
        fs->proto->_literals.push_back(o);
        if (dedup) fs->litmap[key] = idx;
        return idx;
    }
    SQInteger StrLit(const char* s) { return Literal(SQObjectPtr(_ss(_vm)->Str(s))); }

    // Loads a constant in the cheapest form. Integers that fit in 32 bits and floats go directly
    // into the d field. Booleans and null have their own opcodes, and everything else goes through
    // the literal table.
    void LoadConst(SQInteger target, const SQObjectPtr& v) {
        if (v._type == OT_INTEGER && _integer(v) >= INT32_MIN && _integer(v) <= INT32_MAX) Emit(OP_LOADINT, target, 0, 0, _integer(v));
        else if (v._type == OT_FLOAT) { int32_t bits; memcpy(&bits, &_float(v), 4); Emit(OP_LOADFLOAT, target, 0, 0, bits); }
        else if (v._type == OT_BOOL) Emit(OP_LOADBOOL, target, 0, 0, _integer(v));
        else if (v._type == OT_NULL) Emit(OP_LOADNULLS, target, 0, 0, 1);
        else Emit(OP_LOAD, target, 0, 0, Literal(v));
    }

    // Put the value of e into register 'target'.
    void ToReg(Exp& e, SQInteger target) {
        // Emits the read that the kind calls for. E_REG and E_LOCAL already have a register, so
        // they need a MOVE only when that register differs from target.
        switch (e.kind) {
        case E_REG: case E_LOCAL: if (e.r != target) Emit(OP_MOVE, target, e.r); break;
        case E_OUTER: Emit(OP_GETOUTER, target, 0, 0, e.k); break;
        case E_FIELD: Emit(OP_GET, target, e.r, e.k); break;
        case E_FIELDK: Emit(OP_GETK, target, e.r, 0, e.k); break;
        case E_GLOBAL: Emit(OP_GETVAR, target, 0, 0, e.k); break;
        case E_CONST: LoadConst(target, e.cval); break;
        case E_BASE: Emit(OP_GETBASE, target); break;
        }
        // e now names target, so a later ToReg on the same Exp copies the register instead of
        // repeating the read.
        e.kind = E_REG; e.r = target;
    }
    // Value into some register; temps of e collapse to e.base.
    SQInteger Discharge(Exp& e) {
        // A local or temporary is used in place. Otherwise, the temporaries built up for e are
        // released and the value goes into the lowest of them, e.base. For example, with the
        // object in 5, the key in 6 and base 5, top drops to 5 and OP_GET writes register 5.
        if (e.kind == E_REG || e.kind == E_LOCAL) return e.r;
        fs->top = e.base;
        SQInteger t = Alloc();
        ToReg(e, t);
        return t;
    }
    // Value into the next free register (e.base), which stays allocated.
    SQInteger ToNextReg(Exp& e) {
        // Unlike Discharge, this copies even a local, so the value owns a fresh register at
        // e.base. Call arguments, foreach and local initialisers rely on that.
        fs->top = e.base;
        SQInteger t = Alloc();
        ToReg(e, t);
        return t;
    }

    // ---------------------------------------------------------------- scopes
    SQInteger FindLocal(FuncState* f, SQString* name) {
        for (SQInteger i = (SQInteger)f->locals.size() - 1; i >= 0; i--)
            if (f->locals[(size_t)i].name._type == OT_STRING && _string(f->locals[(size_t)i].name) == name) return i;
        return -1;
    }
    // Resolves a name as a variable of an enclosing function. An existing outer entry is reused. A
    // local of the direct parent is marked captured and added with its register. Otherwise the
    // name is resolved recursively in the parent and added by the parent's outer index, so a name
    // three functions up adds an entry in each function in between.
    SQInteger FindOuter(FuncState* f, SQString* name) {
        auto& ov = f->proto->_outervalues;
        for (size_t i = 0; i < ov.size(); i++) if (_string(ov[i].name) == name) return (SQInteger)i;
        if (!f->parent) return -1;
        SQInteger l = FindLocal(f->parent, name);
        if (l >= 0) {
            f->parent->locals[(size_t)l].captured = true;
            ov.push_back({SQObjectPtr(name), true, f->parent->locals[(size_t)l].reg});
            return (SQInteger)ov.size() - 1;
        }
        SQInteger o = FindOuter(f->parent, name);
        if (o < 0) return -1;
        ov.push_back({SQObjectPtr(name), false, o});
        return (SQInteger)ov.size() - 1;
    }
    // Takes the next register for a new local and records the current instruction index as its
    // start.
    SQInteger PushLocal(const SQObjectPtr& name) {
        SQInteger r = Alloc();
        fs->locals.push_back({name, r, Pc(), false});
        return r;
    }
    // Declares a local in the register that already holds its value.
    void DeclareLocalAt(const SQObjectPtr& name, SQInteger reg) {
        fs->locals.push_back({name, reg, Pc(), false});
        fs->top = reg + 1;
    }
    SQInteger ScopeBegin() { return (SQInteger)fs->locals.size(); }
    // Pops the locals declared since nlocals, records debug ranges for the named ones, and resets
    // top to just above the last remaining local. When close is set and a popped local was
    // captured, it emits OP_CLOSE from that register up. Function exits pass false, so they emit
    // no OP_CLOSE.
    void ScopeEnd(SQInteger nlocals, bool close = true) {
        bool captured = false;
        while ((SQInteger)fs->locals.size() > nlocals) {
            LocalVar& l = fs->locals.back();
            if (l.captured) captured = true;
            if (l.name._type == OT_STRING)
                fs->proto->_localvarinfos.push_back({l.name, l.reg, l.start_op, Pc() - 1});
            fs->locals.pop_back();
        }
        SQInteger newtop = fs->locals.empty() ? 0 : fs->locals.back().reg + 1;
        if (captured && close) Emit(OP_CLOSE, newtop);
        fs->top = newtop;
    }
    // The highest register held by a local, named or hidden, plus one; 0 when there are no locals.
    SQInteger NLocalRegs() { return fs->locals.empty() ? 0 : fs->locals.back().reg + 1; }

    // Returns register r, the value of the expression compiled from exprstart on. When
    // that expression ends in a call, the callee takes over the frame (a tail call).
    void EmitReturnValue(SQInteger r, SQInteger exprstart) {
        // The rewrite requires several conditions: a nested function, no open try, and a last
        // instruction that is a CALL writing r. That call must also belong to this expression and
        // must not be a jump target.
        auto& ins = fs->proto->_instructions;
        // the main function keeps its frame: debuggers and hooks see it return
        if (fs->parent && fs->ntraps == 0 && !ins.empty() && ins.back().op == OP_CALL && ins.back().a == r && Pc() - 1 >= exprstart && Pc() - 1 > LastJumpTarget())
            ins.back().op = OP_TAILCALL;
        EmitValueExit(OP_RETURN, r);
    }
    // A return or yield names its register in a (low byte) and c (high byte): it may
    // hand back a parameter that lies past the 256 registers other operands can name.
    void EmitValueExit(uint8_t op, SQInteger r) {
        // For example, register 300 becomes a = 44 and c = 1. A register above 0xFFFF cannot be
        // encoded.
        if (r > 0xFFFF) TooManyLocals();
        Emit(op, r & 0xFF, 0, r >> 8);
    }

    // ---------------------------------------------------------------- statements
    void Compile(SQObjectPtr& out) {
        // The main function has 'this' in register 0 and vargv in register 1 as its two
        // parameters, so the top-level script accepts variable arguments.
        FuncState main;
        main.proto = new SQFunctionProto(_ss(_vm));
        main.protoref = SQObjectPtr(main.proto);
        main.proto->_name = SQObjectPtr(_ss(_vm)->Str("main"));
        main.proto->_sourcename = _sourcename;
        fs = &main;
        PushLocal(_ss(_vm)->_this_string);
        PushLocal(_ss(_vm)->_vargv_string);
        main.proto->_varparams = true;
        main.proto->_nparameters = 2;
        main.proto->_parameters.push_back(_ss(_vm)->_this_string);
        main.proto->_parameters.push_back(_ss(_vm)->_vargv_string);
        Lex();
        // A statement that ended with '}' or ';' needs no further terminator.
        while (_token != TK_EOF) {
            Statement();
            if (_lex._prevtoken != '}' && _lex._prevtoken != ';') OptionalSemicolon();
        }
        // b = 0xFF is the same form a bare 'return' uses, so the function ends without a value.
        Emit(OP_RETURN, 0, 0xFF);
        // Records the debug ranges for main's locals. An exit needs no OP_CLOSE.
        ScopeEnd(0, false);
        out = main.protoref;
    }

    void Statement(bool closeframe = true) {
        // Every statement counts toward kMaxNesting, nested blocks included.
        NestingGuard nesting(*this);
        // with debug info on, every statement on a new line reports the line to a debug hook
        if (_lineinfo && _lex._currentline != fs->lastlineop) {
            fs->lastlineop = _lex._currentline;
            Emit(OP_LINE, 0, 0, 0, fs->lastlineop);
        }
        switch (_token) {
        case ';': Lex(); break;
        case TK_IF: IfStatement(); break;
        case TK_WHILE: WhileStatement(); break;
        case TK_DO: DoWhileStatement(); break;
        case TK_FOR: ForStatement(); break;
        case TK_FOREACH: ForEachStatement(); break;
        case TK_SWITCH: SwitchStatement(); break;
        case TK_LOCAL: LocalDeclStatement(); break;
        // A return or yield without an expression emits the value-less form, b = 0xFF. With an
        // expression, the value is discharged into a register first, and a return may become a
        // tail call. A yield anywhere marks the whole function as a generator.
        case TK_RETURN: case TK_YIELD: {
            bool isyield = _token == TK_YIELD;
            if (isyield) fs->proto->_bgenerator = true;
            Lex();
            SQInteger base = fs->top;
            if (!IsEndOfStatement()) {
                SQInteger exprstart = Pc();
                Exp e = Expression();
                SQInteger r = Discharge(e);
                if (isyield) EmitValueExit(OP_YIELD, r);
                else EmitReturnValue(r, exprstart);
            } else {
                if (isyield) Emit(OP_YIELD, 0, 0xFF);
                else Emit(OP_RETURN, 0, 0xFF);
            }
            fs->top = base;
            break;
        }
        // break leaves the innermost loop or switch. It pops the try traps opened inside that
        // loop, closes captured registers from the loop's locals up, and emits a jump that EndLoop
        // patches to the exit. A break inside two try blocks within the loop pops 2 traps.
        case TK_BREAK: {
            if (fs->loops.empty()) Error("'break' has to be in a loop block");
            LoopInfo& li = fs->loops.back();
            if (fs->ntraps > li.ntraps) Emit(OP_POPTRAP, 0, 0, 0, fs->ntraps - li.ntraps);
            Emit(OP_CLOSE, li.nlocals); // a closure later in the loop may capture its locals
            li.breaks.push_back(Emit(OP_JMP));
            Lex();
            break;
        }
        // Skips switch entries to find the nearest real loop. The unwinding is then the same as
        // for break.
        case TK_CONTINUE: {
            SQInteger i = (SQInteger)fs->loops.size() - 1;
            while (i >= 0 && fs->loops[(size_t)i].isswitch) i--;
            if (i < 0) Error("'continue' has to be in a loop block");
            LoopInfo& li = fs->loops[(size_t)i];
            if (fs->ntraps > li.ntraps) Emit(OP_POPTRAP, 0, 0, 0, fs->ntraps - li.ntraps);
            Emit(OP_CLOSE, li.nlocals); // a closure later in the loop may capture its locals
            li.continues.push_back(Emit(OP_JMP));
            Lex();
            break;
        }
        case TK_FUNCTION: FunctionStatement(); break;
        case TK_CLASS: ClassStatement(); break;
        case TK_ENUM: EnumStatement(); break;
        // A braced block opens a scope whose locals are dropped at the '}', and closed if they
        // were captured.
        case '{': {
            SQInteger sc = ScopeBegin();
            Lex();
            StatementList();
            Expect('}');
            ScopeEnd(sc);
            break;
        }
        case TK_TRY: TryCatchStatement(); break;
        case TK_THROW: {
            Lex();
            SQInteger base = fs->top;
            Exp e = Expression();
            Emit(OP_THROW, Discharge(e));
            fs->top = base;
            break;
        }
        // Stores the value in the shared constant table at compile time and emits no code. Later
        // references to the name fold to the value.
        case TK_CONST: {
            Lex();
            SQObjectPtr id = Expect(TK_IDENTIFIER);
            Expect('=');
            SQObjectPtr val = ExpectScalar();
            OptionalSemicolon();
            _consts->NewSlot(id, val);
            break;
        }
        // An expression statement. Field reads, globals and outers are discharged so their reads
        // still happen, while constants and locals emit nothing. The value is unused, so a
        // trailing copy is dropped and top returns to base.
        default: {
            SQInteger base = fs->top;
            Exp e = Expression();
            if (e.kind != E_REG && e.kind != E_LOCAL && e.kind != E_CONST) Discharge(e);
            DropUnusedResult(base);
            fs->top = base;
            break;
        }
        }
    }
    // A statement's value is discarded: a trailing copy into a temporary is dead.
    void DropUnusedResult(SQInteger base) {
        auto& ins = fs->proto->_instructions;
        if (ins.empty() || Pc() - 1 <= LastJumpTarget()) return;
        SQInstruction& last = ins.back();
        if (last.op == OP_MOVE && last.a >= base) {
            ins.pop_back();
            return;
        }
        // postfix ++/-- on a local: MOVE t, r; ADDI r, r, d
        if (ins.size() >= 2 && last.op == OP_ADDI && last.a == last.b) {
            SQInstruction& prev = ins[ins.size() - 2];
            if (prev.op == OP_MOVE && prev.a >= base && prev.b == last.a && Pc() - 2 > LastJumpTarget()) {
                prev = last;
                ins.pop_back();
            }
        }
    }
    // Reads statements until '}' or the next case or default label, which the caller consumes. End
    // of input here is an error.
    void StatementList() {
        while (_token != '}' && _token != TK_DEFAULT && _token != TK_CASE) {
            if (_token == TK_EOF) Error("expression expected");
            Statement();
            if (_lex._prevtoken != '}' && _lex._prevtoken != ';') OptionalSemicolon();
        }
    }
    // Reads a literal value for const and enum: an integer, a float, a string, a boolean, or a
    // negated number. An integer is negated in unsigned arithmetic, so the most negative value
    // wraps instead of overflowing.
    SQObjectPtr ExpectScalar() {
        SQObjectPtr val;
        switch (_token) {
        case TK_INTEGER: val = SQObjectPtr(_lex._nvalue); break;
        case TK_FLOAT: val = SQObjectPtr(_lex._fvalue); break;
        case TK_STRING_LITERAL: val = SQObjectPtr(Str(_lex._svalue)); break;
        case TK_TRUE: case TK_FALSE: val = SQObjectPtr(_token == TK_TRUE); break;
        case '-':
            Lex();
            if (_token == TK_INTEGER) val = SQObjectPtr((SQInteger)(0ULL - (SQUnsignedInteger)_lex._nvalue));
            else if (_token == TK_FLOAT) val = SQObjectPtr(-_lex._fvalue);
            else Error("scalar expected : integer, float");
            break;
        default: Error("scalar expected : integer, float, or string");
        }
        Lex();
        return val;
    }
    // Condition expression; returns the JZ position to patch.
    SQInteger CondJump() {
        SQInteger base = fs->top;
        Exp e = Expression();
        SQInteger r = Discharge(e);
        fs->top = base;
        return JumpIfFalse(r, base);
    }
    // JZ on register r; a comparison that just produced r into a temp becomes one fused test.
    SQInteger JumpIfFalse(SQInteger r, SQInteger base) {
        auto& ins = fs->proto->_instructions;
        if (!ins.empty() && r >= base && Pc() - 1 > LastJumpTarget()) {
            SQInstruction& last = ins.back();
            const bool ordering = last.op == OP_LT || last.op == OP_LE || last.op == OP_GT || last.op == OP_GE;
            if (last.a == r && (ordering || last.op == OP_EQ || last.op == OP_NE)) {
                uint8_t op = ordering ? (uint8_t)(OP_JLT + (last.op - OP_LT)) : (uint8_t)(last.op == OP_EQ ? OP_JEQ : OP_JNE);
                uint8_t x = last.b, y = last.c;
                last.op = op; last.a = x; last.b = y; last.c = 0; last.d = 0;
                return Pc() - 1;
            }
        }
        return Emit(OP_JZ, r);
    }
    // The scope makes a local declared by a bare body statement, such as 'if (x) local y = 1', end
    // with that statement.
    void BodyStatement() {
        // a single statement body still gets its own scope
        SQInteger sc = ScopeBegin();
        Statement();
        if (_lex._prevtoken != '}' && _lex._prevtoken != ';') OptionalSemicolon();
        ScopeEnd(sc);
    }
    // Without else, the JZ lands after the body. With else, the body ends with a JMP over the else
    // part, and the JZ lands at the else part's start.
    void IfStatement() {
        Lex();
        Expect('(');
        SQInteger jz = CondJump();
        Expect(')');
        BodyStatement();
        if (_token == TK_ELSE) {
            SQInteger jmp = Emit(OP_JMP);
            PatchJump(jz, Pc());
            Lex();
            BodyStatement();
            PatchJump(jmp, Pc());
        } else {
            PatchJump(jz, Pc());
        }
    }
    // Records the trap depth and the local register count at loop entry. break and continue unwind
    // to these.
    void BeginLoop(bool isswitch = false) { fs->loops.push_back({{}, {}, fs->ntraps, NLocalRegs(), isswitch}); }
    // Patches breaks to breakpos and continues to continuepos. A negative continuepos instead
    // hands the continue jumps to the enclosing loop entry.
    void EndLoop(SQInteger continuepos, SQInteger breakpos) {
        LoopInfo li = fs->loops.back();
        fs->loops.pop_back();
        for (SQInteger b : li.breaks) PatchJump(b, breakpos);
        for (SQInteger c : li.continues) {
            if (continuepos < 0) fs->loops.back().continues.push_back(c);
            else PatchJump(c, continuepos);
        }
    }
    // The layout is: the condition at start, a conditional jump to the exit, the body, then a jump
    // back to start. A continue jumps to the condition.
    void WhileStatement() {
        Lex();
        SQInteger start = Pc();
        Expect('(');
        SQInteger jz = CondJump();
        Expect(')');
        BeginLoop();
        BodyStatement();
        SQInteger j = Emit(OP_JMP);
        PatchJump(j, start);
        PatchJump(jz, Pc());
        EndLoop(start, Pc());
    }
    // The body runs first. A continue jumps to contpos, the start of the condition, and OP_JNZ
    // goes back to the body while the condition holds.
    void DoWhileStatement() {
        Lex();
        SQInteger start = Pc();
        BeginLoop();
        BodyStatement();
        Expect(TK_WHILE);
        SQInteger contpos = Pc();
        Expect('(');
        SQInteger base = fs->top;
        Exp e = Expression();
        SQInteger r = Discharge(e);
        fs->top = base;
        SQInteger j = Emit(OP_JNZ, r);
        PatchJump(j, start);
        Expect(')');
        EndLoop(contpos, Pc());
    }
    void ForStatement() {
        Lex();
        // The whole for statement is one scope, so a 'local' in its initialiser lives through the
        // loop and ends after it.
        SQInteger sc = ScopeBegin();
        Expect('(');
        if (_token == TK_LOCAL) LocalDeclStatement();
        else if (_token != ';') { SQInteger base = fs->top; CommaExpr(); fs->top = base; }
        Expect(';');
        SQInteger condpos = Pc();
        SQInteger jz = -1;
        // Without a condition, jz stays -1 and the loop ends only through break.
        if (_token != ';') jz = CondJump();
        Expect(';');
        // the increment is compiled now but moved after the body
        SQInteger incstart = Pc();
        size_t nlines = fs->proto->_lineinfos.size();
        if (_token != ')') { SQInteger base = fs->top; CommaExpr(); DropUnusedResult(base); fs->top = base; }
        Expect(')');
        // The increment's instructions are cut out, its line records are dropped, and lastline is
        // reset so the body's first instruction records its own line. Jump offsets are relative,
        // so jumps within the block still point inside it after the block is moved.
        std::vector<SQInstruction> inc(fs->proto->_instructions.begin() + incstart, fs->proto->_instructions.end());
        fs->proto->_instructions.resize((size_t)incstart);
        fs->proto->_lineinfos.resize(nlines);
        fs->lastline = -1;
        BeginLoop();
        BodyStatement();
        // A continue lands on the re-appended increment, and the jump back then re-tests the
        // condition.
        SQInteger contpos = Pc();
        for (auto& i : inc) { fs->proto->_instructions.push_back(i); }
        SQInteger j = Emit(OP_JMP);
        PatchJump(j, condpos);
        if (jz >= 0) PatchJump(jz, Pc());
        EndLoop(contpos, Pc());
        ScopeEnd(sc);
    }
    // foreach sets up four consecutive registers: the container copy, the index, the value and the
    // iteration state. OP_FOREACH reads creg and fills kreg onward, and its d is patched to the
    // loop exit. The body ends with a jump back to OP_FOREACH, which is also where continue goes.
    void ForEachStatement() {
        Lex();
        Expect('(');
        SQObjectPtr idxname, valname = Expect(TK_IDENTIFIER);
        if (_token == ',') { idxname = valname; Lex(); valname = Expect(TK_IDENTIFIER); }
        else idxname = SQObjectPtr(_ss(_vm)->Str("@INDEX@"));
        Expect(TK_IN);
        SQInteger sc = ScopeBegin();
        Exp e = Expression();
        // Debug information lists the iteration state when the container is a
        // named local, and hides it when the container is a temporary.
        const bool namedContainer = e.kind == E_LOCAL;
        SQInteger creg = ToNextReg(e);
        Expect(')');
        DeclareLocalAt(SQObjectPtr(), creg); // hidden: not a named local
        SQInteger kreg = PushLocal(idxname);
        PushLocal(valname);
        PushLocal(namedContainer ? SQObjectPtr(_ss(_vm)->Str("@ITERATOR@")) : SQObjectPtr());
        // The index, value and iteration state all start as null.
        Emit(OP_LOADNULLS, kreg, 0, 0, 3);
        SQInteger looppos = Emit(OP_FOREACH, creg, kreg);
        BeginLoop();
        // only a closure made inside the body can hold the body's registers open
        const bool closuresBefore = fs->hasclosures;
        fs->hasclosures = false;
        BodyStatement();
        // kreg + 3 is the first register above the loop's own four, where the body's locals begin.
        if (fs->hasclosures) Emit(OP_CLOSE, kreg + 3);
        // Restores the flag for the enclosing code, so an outer foreach still learns of closures
        // made here.
        fs->hasclosures = fs->hasclosures || closuresBefore;
        SQInteger j = Emit(OP_JMP);
        PatchJump(j, looppos);
        PatchJump(looppos, Pc());
        EndLoop(looppos, Pc());
        ScopeEnd(sc);
    }
    // The switch value stays in sreg for the whole statement. Each case compares it with OP_EQ and
    // jumps to the next case's test on a mismatch. Each body ends with a JMP patched to the next
    // body's start, so control falls through unless a break jumps out. Case labels are arbitrary
    // expressions evaluated at run time.
    void SwitchStatement() {
        Lex();
        Expect('(');
        SQInteger base = fs->top;
        Exp e = Expression();
        SQInteger sreg = ToNextReg(e);
        Expect(')');
        Expect('{');
        BeginLoop(true);
        SQInteger pendingFall = -1; // jump from end of previous body into next body
        SQInteger pendingTest = -1; // JZ of previous test to the next test
        while (_token == TK_CASE) {
            Lex();
            if (pendingTest >= 0) PatchJump(pendingTest, Pc());
            SQInteger tb = fs->top;
            Exp ce = Expression();
            SQInteger cr = Discharge(ce);
            fs->top = tb;
            SQInteger t = Alloc();
            Emit(OP_EQ, t, sreg, cr);
            fs->top = tb;
            // A plain JZ, never fused: the test jumps over this case's body to the next test.
            pendingTest = Emit(OP_JZ, t);
            Expect(':');
            // Fall-through from the previous body lands here, after this case's test, so a body
            // that runs into the next case does not re-test.
            if (pendingFall >= 0) PatchJump(pendingFall, Pc());
            SQInteger sc = ScopeBegin();
            StatementList();
            ScopeEnd(sc);
            fs->top = sreg + 1; // the switch value stays live across cases
            pendingFall = Emit(OP_JMP);
        }
        // Both the last failed test and the end of the last body lead to the default section, or
        // to the '}' when there is none.
        if (pendingTest >= 0) PatchJump(pendingTest, Pc());
        if (pendingFall >= 0) PatchJump(pendingFall, Pc());
        if (_token == TK_DEFAULT) {
            Lex();
            Expect(':');
            SQInteger sc = ScopeBegin();
            StatementList();
            ScopeEnd(sc);
        }
        Expect('}');
        fs->top = base;
        // Breaks go to after the '}'. Continues belong to the loop enclosing the switch, and
        // continue's own check guarantees such a loop exists.
        LoopInfo li = fs->loops.back();
        fs->loops.pop_back();
        for (SQInteger b : li.breaks) PatchJump(b, Pc());
        for (SQInteger c : li.continues) fs->loops.back().continues.push_back(c);
    }
    // 'local function f' reserves the register first, so the closure lands where the local will
    // live. Otherwise each name gets its initial value, or null, in the next register and is
    // declared there before the next name is read, so 'local a = 1, b = a' sees the new a.
    void LocalDeclStatement() {
        Lex();
        if (_token == TK_FUNCTION) {
            Lex();
            SQObjectPtr name = Expect(TK_IDENTIFIER);
            Expect('(');
            // the local is declared after the body: inside it, the name is looked
            // up through 'this' and the root table like any free name
            SQInteger r = Alloc();
            CreateFunction(name, r, false);
            DeclareLocalAt(name, r);
            return;
        }
        do {
            SQObjectPtr name = Expect(TK_IDENTIFIER);
            if (_token == '=') {
                Lex();
                Exp e = Expression();
                SQInteger r = ToNextReg(e);
                DeclareLocalAt(name, r);
            } else {
                SQInteger r = Alloc();
                Emit(OP_LOADNULLS, r, 0, 0, 1);
                DeclareLocalAt(name, r);
            }
            if (_token != ',') break;
            Lex();
        } while (true);
    }
    // 'function a::b::f()' stores a new slot f in this.a.b, and 'function f()' stores it in 'this'
    // (register 0). The target object is built in a temporary, and each '::' step replaces it with
    // the named member.
    void FunctionStatement() {
        Lex();
        SQObjectPtr id = Expect(TK_IDENTIFIER);
        SQInteger base = fs->top;
        // target object: 'this', or a chain a::b::c
        SQInteger obj = Alloc();
        Emit(OP_MOVE, obj, 0);
        while (_token == TK_DOUBLE_COLON) {
            Lex();
            Emit(OP_GETK, obj, obj, 0, Literal(id));
            id = Expect(TK_IDENTIFIER);
        }
        Expect('(');
        SQInteger key = Alloc();
        LoadConst(key, id);
        SQInteger f = Alloc();
        CreateFunction(id, f, false);
        Emit(OP_NEWSLOT, obj, key, f);
        fs->top = base;
    }
    // 'class C' creates slot C in 'this'. 'class a.b.C' or 'a::b::C' resolves a as a name, walks
    // the middle names with GETK, and creates C in the result. A bare name that resolves to a
    // local or an outer is refused.
    void ClassStatement() {
        Lex();
        SQInteger base = fs->top;
        Exp target;
        // class a.b.C or class C
        if (_token != TK_IDENTIFIER) {
            PrefixedExp(); // the name is an expression: said once it has been read
            Error("invalid class name");
        }
        SQObjectPtr id = Expect(TK_IDENTIFIER);
        if (_token != '.' && _token != TK_DOUBLE_COLON) {
            EKind k = ResolveName(id).kind;
            if (k == E_LOCAL || k == E_OUTER) Error("cannot create a class in a local with the syntax(class <local>)");
        }
        SQInteger obj = -1;
        if (_token == '.' || _token == TK_DOUBLE_COLON) {
            Exp e = ResolveName(id);
            obj = ToNextReg(e);
            while (_token == '.' || _token == TK_DOUBLE_COLON) {
                Lex();
                id = Expect(TK_IDENTIFIER);
                if (_token == '.' || _token == TK_DOUBLE_COLON) Emit(OP_GETK, obj, obj, 0, Literal(id));
            }
        } else {
            obj = Alloc();
            Emit(OP_MOVE, obj, 0);
        }
        SQInteger key = Alloc();
        LoadConst(key, id);
        SQInteger c = ClassExp();
        Emit(OP_NEWSLOT, obj, key, c);
        fs->top = base;
    }
    // Compiles an optional 'extends' expression and '</ ... />' attribute table, then the class
    // body. Registers are reset to base before OP_NEWCLASS, so the class lands at the first
    // register this call used, with top left just above it. The d flags mark a base class (1) and
    // attributes (2).
    SQInteger ClassExp() {
        SQInteger base = fs->top;
        SQInteger basereg = -1, attrs = -1;
        if (_token == TK_EXTENDS) {
            Lex();
            Exp e = Expression();
            basereg = ToNextReg(e);
        }
        if (_token == TK_ATTR_OPEN) {
            Lex();
            attrs = Alloc();
            Emit(OP_NEWTABLE, attrs);
            ParseTableOrClass(attrs, ',', TK_ATTR_CLOSE, false);
        }
        Expect('{');
        fs->top = base;
        SQInteger c = Alloc();
        Emit(OP_NEWCLASS, c, basereg < 0 ? 0 : basereg, attrs < 0 ? 0 : attrs, (basereg >= 0 ? 1 : 0) | (attrs >= 0 ? 2 : 0));
        ParseTableOrClass(c, ';', '}', true);
        fs->top = c + 1;
        return c;
    }
    // Reads slots until terminator; tables, classes and attribute lists all use it. A key is a
    // name, a [expression], a "string" (tables only) or a function or constructor declaration. The
    // value follows '=', or ':' after a string key. The separator between slots is optional. Class
    // slots use OP_NEWSLOTA, with 0x100 | the attribute register when attributes are given and
    // 0x200 for static.
    void ParseTableOrClass(SQInteger obj, int separator, int terminator, bool isclass) {
        while (_token != terminator) {
            bool hasattrs = false, isstatic = false;
            SQInteger base = fs->top;
            SQInteger attrs = 0;
            if (isclass) {
                if (_token == TK_ATTR_OPEN) {
                    Lex();
                    attrs = Alloc();
                    Emit(OP_NEWTABLE, attrs);
                    ParseTableOrClass(attrs, ',', TK_ATTR_CLOSE, false);
                    hasattrs = true;
                }
                if (_token == TK_STATIC) { isstatic = true; Lex(); }
            }
            SQInteger key = Alloc();
            SQInteger val;
            switch (_token) {
            case TK_FUNCTION: case TK_CONSTRUCTOR: {
                int tk = _token;
                Lex();
                SQObjectPtr id = tk == TK_FUNCTION ? Expect(TK_IDENTIFIER) : SQObjectPtr(_ss(_vm)->Str("constructor"));
                LoadConst(key, id);
                Expect('(');
                val = Alloc();
                CreateFunction(id, val, false);
                break;
            }
            case '[': {
                Lex();
                Exp k = Expression();
                ToReg(k, key);
                // Keeps the key register live while the value is compiled above it.
                fs->top = key + 1;
                Expect(']');
                Expect('=');
                Exp v = Expression();
                val = ToNextReg(v);
                break;
            }
            case TK_STRING_LITERAL:
                if (!isclass) {
                    SQObjectPtr id = Expect(TK_STRING_LITERAL);
                    LoadConst(key, id);
                    Expect(':');
                    Exp v = Expression();
                    val = ToNextReg(v);
                    break;
                }
                [[fallthrough]];
            default: {
                SQObjectPtr id = Expect(TK_IDENTIFIER);
                LoadConst(key, id);
                Expect('=');
                Exp v = Expression();
                val = ToNextReg(v);
                break;
            }
            }
            if (_token == separator) Lex();
            if (isclass) Emit(OP_NEWSLOTA, obj, key, val, (hasattrs ? 0x100 | attrs : 0) | (isstatic ? 0x200 : 0));
            else Emit(OP_NEWSLOT, obj, key, val);
            fs->top = base;
        }
        // Consumes the terminator.
        Lex();
    }
    // enum builds a constant table at compile time. Unassigned members count from 0 independently
    // of explicit values, so in 'enum E { A, B = 10, C }' A is 0, B is 10 and C is 1. The table is
    // stored under E in the shared constant table, and no code is emitted.
    void EnumStatement() {
        Lex();
        SQObjectPtr id = Expect(TK_IDENTIFIER);
        Expect('{');
        SQTable* table = SQTable::Create(_ss(_vm));
        SQObjectPtr tref(table);
        SQInteger nval = 0;
        while (_token != '}') {
            SQObjectPtr key = Expect(TK_IDENTIFIER);
            SQObjectPtr val;
            if (_token == '=') { Lex(); val = ExpectScalar(); }
            else val = SQObjectPtr(nval++);
            table->NewSlot(key, val);
            if (_token == ',') Lex();
        }
        _consts->NewSlot(id, tref);
        Lex();
    }
    // PUSHTRAP names exreg, the register just above the current locals. After the body's scope
    // closes, top is back at exreg, so PushLocal puts the catch variable in exactly that register.
    // ntraps is raised around the body so that break and continue inside it pop the trap and
    // return there is not turned into a tail call.
    void TryCatchStatement() {
        Lex();
        SQInteger exreg = NLocalRegs();
        SQInteger trap = Emit(OP_PUSHTRAP, exreg);
        fs->ntraps++;
        BodyStatement();
        fs->ntraps--;
        Emit(OP_POPTRAP, 0, 0, 0, 1);
        SQInteger jend = Emit(OP_JMP);
        // The trap's d points at the catch code. The normal path has already popped the trap and
        // jumps over that code.
        PatchJump(trap, Pc());
        Expect(TK_CATCH);
        Expect('(');
        SQObjectPtr exid = Expect(TK_IDENTIFIER);
        Expect(')');
        SQInteger sc = ScopeBegin();
        PushLocal(exid);
        Statement();
        if (_lex._prevtoken != '}' && _lex._prevtoken != ';') OptionalSemicolon();
        ScopeEnd(sc);
        PatchJump(jend, Pc());
    }

    // ---------------------------------------------------------------- functions
    // Parses parameters and body (after '('); puts the closure into 'target' of the current function.
    void CreateFunction(const SQObjectPtr& name, SQInteger target, bool lambda) {
        // The child's FuncState lives on this C++ frame. fs is switched to it while the body
        // compiles, then restored before OP_CLOSURE is emitted into the parent.
        FuncState child;
        child.parent = fs;
        child.proto = new SQFunctionProto(_ss(_vm));
        child.protoref = SQObjectPtr(child.proto);
        child.proto->_name = name;
        child.proto->_sourcename = _sourcename;
        FuncState* parent = fs;
        SQInteger parentbase = parent->top;
        // Default values are compiled into parent registers from parentbase up. Raising parentbase
        // past target keeps them from overwriting the closure's destination.
        if (target >= parentbase) parentbase = target + 1;
        parent->top = parentbase;
        fs = &child;
        PushLocal(_ss(_vm)->_this_string);
        child.proto->_parameters.push_back(_ss(_vm)->_this_string);
        std::vector<SQInteger> defregs;
        // Parameters follow 'this' in registers 1, 2, and so on. '...' must come last and cannot
        // be combined with defaults, and after the first default every later parameter needs one.
        while (_token != ')') {
            if (_token == TK_VARPARAMS) {
                if (!defregs.empty()) Error("function with default parameters cannot have variable number of parameters");
                PushLocal(_ss(_vm)->_vargv_string);
                child.proto->_parameters.push_back(_ss(_vm)->_vargv_string);
                child.proto->_varparams = true;
                Lex();
                if (_token != ')') Error("expected ')'");
                break;
            }
            SQObjectPtr pname = Expect(TK_IDENTIFIER);
            PushLocal(pname);
            child.proto->_parameters.push_back(pname);
            if (_token == '=') {
                Lex();
                // Default expressions are compiled in the enclosing function's state, one register
                // each, and that register list becomes _defaultparams.
                fs = parent;
                Exp e = Expression();
                SQInteger r = ToNextReg(e);
                defregs.push_back(r);
                fs = &child;
            } else if (!defregs.empty()) {
                Error("expected '='");
            }
            if (_token == ',') Lex();
            else if (_token != ')') Error("expected ')' or ','");
        }
        Expect(')');
        child.proto->_nparameters = (SQInteger)child.proto->_parameters.size();
        child.proto->_defaultparams = defregs;
        // the function's first line is where its body begins, with or without debug information
        fs->proto->_lineinfos.push_back({_lex._currentline, Pc()});
        fs->lastline = _lex._currentline;
        // A lambda such as '@(x) expr' has a single expression as its body. It is returned
        // directly and may become a tail call.
        if (lambda) {
            SQInteger base = fs->top;
            SQInteger exprstart = Pc();
            Exp e = Expression();
            SQInteger r = Discharge(e);
            EmitReturnValue(r, exprstart);
            fs->top = base;
        } else {
            if (_token == '{') {
                Lex();
                StatementList();
                Expect('}');
                // A braced body counts as ending with '}', so the statement containing the
                // function needs no ';' after it.
                _lex._prevtoken = '}';
            } else {
                Statement(); // a body may be one statement without braces
            }
            Emit(OP_RETURN, 0, 0xFF);
        }
        ScopeEnd(0, false);
        fs = parent;
        // The child prototype is appended to the parent's _functions, and OP_CLOSURE refers to it
        // by that index.
        SQInteger fidx = (SQInteger)parent->proto->_functions.size();
        parent->proto->_functions.push_back(child.protoref);
        // Tells an enclosing foreach that a closure may hold its registers.
        parent->hasclosures = true;
        Emit(OP_CLOSURE, target, 0, 0, fidx);
        // the default values' registers (from parentbase up) are free again
        parent->top = parentbase;
    }

    // ---------------------------------------------------------------- expressions
    Exp CommaExpr() {
        // Evaluates left to right, releasing each expression's registers before the next one. The
        // result is the last expression's.
        Exp e = Expression();
        while (_token == ',') {
            fs->top = e.base;
            Lex();
            e = Expression();
        }
        return e;
    }
    // The top of the expression grammar: an operand chain from LogicalOrExp, optionally followed
    // by an assignment ('=', '<-', an op=) or by '?:'. Both forms are right-associative because
    // their right side is a full Expression.
    Exp Expression() {
        NestingGuard nesting(*this);
        SQInteger base = fs->top;
        Exp e = LogicalOrExp();
        e.base = base;
        switch (_token) {
        case '=': case TK_NEWSLOT: case TK_MINUSEQ: case TK_PLUSEQ: case TK_MULEQ: case TK_DIVEQ: case TK_MODEQ: {
            int op = _token;
            switch (e.kind) {
            // Error throws, so these cases never fall through to default.
            case E_REG: case E_CONST: Error("can't assign expression");
            case E_BASE: Error("'base' cannot be modified");
            default: break;
            }
            Lex();
            // '<-' creates a slot: in 'this' (register 0) for a free name, in a for a.b, and in a
            // for a[k]. A key literal is first loaded into a register. Locals and outers cannot
            // take new slots. The value is then copied into the base register as the expression's
            // result.
            if (op == TK_NEWSLOT) {
                Exp v = Expression();
                if (e.kind == E_LOCAL || e.kind == E_OUTER) Error("can't 'create' a local slot");
                SQInteger rv = Discharge(v);
                if (e.kind == E_GLOBAL) {
                    SQInteger k = Alloc();
                    Emit(OP_LOAD, k, 0, 0, e.k);
                    Emit(OP_NEWSLOT, 0, k, rv);
                } else if (e.kind == E_FIELDK) {
                    SQInteger k = Alloc();
                    Emit(OP_LOAD, k, 0, 0, e.k);
                    Emit(OP_NEWSLOT, e.r, k, rv);
                } else {
                    Emit(OP_NEWSLOT, e.r, e.k, rv);
                }
                return Result(base, rv);
            }
            if (op == '=') {
                Exp v = Expression();
                // Assigning to a local compiles the value directly into the local's register, so
                // 'x = 5' is one LOADINT into x.
                if (e.kind == E_LOCAL) {
                    ToReg(v, e.r);
                    fs->top = base;
                    Exp r; r.kind = E_REG; r.r = e.r; r.base = base;
                    return r;
                }
                SQInteger rv = Discharge(v);
                Store(e, rv);
                return Result(base, rv);
            }
            // compound assignment
            int aop = op == TK_PLUSEQ ? OP_ADD : op == TK_MINUSEQ ? OP_SUB : op == TK_MULEQ ? OP_MUL : op == TK_DIVEQ ? OP_DIV : OP_MOD;
            // For a local, 'x += v' becomes one arithmetic instruction on the local's own
            // register.
            if (e.kind == E_LOCAL) {
                Exp v = Expression();
                SQInteger rv = Discharge(v);
                Emit(aop, e.r, e.r, rv);
                fs->top = base;
                Exp r; r.kind = E_REG; r.r = e.r; r.base = base;
                return r;
            }
            // For other targets, the current value is read into cur, combined, and written back by
            // Store. The target's object and key registers stay live below cur throughout.
            SQInteger cur = Alloc();
            Exp tmp = e;
            ToReg(tmp, cur);
            Exp v = Expression();
            SQInteger rv = Discharge(v);
            Emit(aop, cur, cur, rv);
            Store(e, cur);
            return Result(base, cur);
        }
        // Both branches of 'c ? a : b' write register t, so the result is in one place whichever
        // branch runs. The condition's comparison may fuse into the jump.
        case '?': {
            Lex();
            SQInteger c = Discharge(e);
            fs->top = base;
            SQInteger jz = JumpIfFalse(c, base);
            SQInteger t = Alloc();
            Exp a = Expression();
            ToReg(a, t);
            fs->top = t + 1;
            SQInteger jmp = Emit(OP_JMP);
            Expect(':');
            PatchJump(jz, Pc());
            Exp b = Expression();
            ToReg(b, t);
            fs->top = t + 1;
            PatchJump(jmp, Pc());
            Exp r; r.kind = E_REG; r.r = t; r.base = base;
            return r;
        }
        }
        return e;
    }
    // Moves the value in reg to the first register at base, the expression's slot, unless it is
    // already there.
    Exp Result(SQInteger base, SQInteger reg) {
        fs->top = base;
        SQInteger t = Alloc();
        if (t != reg) Emit(OP_MOVE, t, reg);
        Exp r; r.kind = E_REG; r.r = t; r.base = base;
        return r;
    }
    // Writes rv back to where e lives. Temporaries, constants and 'base' cannot be written.
    void Store(const Exp& e, SQInteger rv) {
        switch (e.kind) {
        case E_LOCAL: Emit(OP_MOVE, e.r, rv); break;
        case E_OUTER: Emit(OP_SETOUTER, 0, rv, 0, e.k); break;
        case E_FIELD: Emit(OP_SET, e.r, e.k, rv); break;
        case E_FIELDK: Emit(OP_SETK, e.r, 0, rv, e.k); break;
        case E_GLOBAL: Emit(OP_SETVAR, 0, rv, 0, e.k); break;
        default: Error("can't assign expression");
        }
    }
    // Emits op with its result in a fresh register at the expression's base.
    Exp EmitToNewReg(SQInteger base, uint8_t op, SQInteger b, SQInteger c, SQInteger d = 0) {
        fs->top = base;
        SQInteger t = Alloc();
        Emit(op, t, b, c, d);
        Exp e; e.kind = E_REG; e.r = t; e.base = base;
        return e;
    }
    // The left operand is discharged before the right one is parsed, so its code runs first and
    // its register stays below the right operand's. The result reuses base.
    Exp MakeBin(int op, Exp& l, SQInteger base, std::function<Exp()> rhs) {
        SQInteger rl = Discharge(l);
        Exp r = rhs();
        SQInteger rr = Discharge(r);
        return EmitToNewReg(base, (uint8_t)op, rl, rr);
    }
    // 'a || b' yields the left value when OP_JNZ takes the jump on it, and otherwise the right
    // value, not a converted boolean. The left value goes into t, OP_JNZ skips the right side, and
    // the right side writes t as well. The recursion makes the operator right-associative.
    Exp LogicalOrExp() {
        SQInteger base = fs->top;
        Exp e = LogicalAndExp();
        e.base = base;
        while (_token == TK_OR) {
            Lex();
            SQInteger t = ToNextReg(e);
            SQInteger j = Emit(OP_JNZ, t);
            Exp r = LogicalOrExp();
            ToReg(r, t);
            fs->top = t + 1;
            PatchJump(j, Pc());
            e = Exp(); e.kind = E_REG; e.r = t; e.base = base;
        }
        return e;
    }
    // && mirrors || using OP_JZ. 'in' is parsed at this same level, left-associative, with its
    // right operand at bitwise-or level.
    Exp LogicalAndExp() {
        SQInteger base = fs->top;
        Exp e = BitwiseOrExp();
        e.base = base;
        for (;;) {
            if (_token == TK_AND) {
                Lex();
                SQInteger t = ToNextReg(e);
                SQInteger j = Emit(OP_JZ, t);
                Exp r = LogicalAndExp();
                ToReg(r, t);
                fs->top = t + 1;
                PatchJump(j, Pc());
                e = Exp(); e.kind = E_REG; e.r = t; e.base = base;
            } else if (_token == TK_IN) {
                Lex();
                e = MakeBin(OP_IN, e, base, [this] { return BitwiseOrExp(); });
            } else return e;
        }
    }
    // Each level from here down to MultExp parses a left-associative chain of one precedence and
    // calls the next level for operands: |, ^, &, equality, comparison, shifts, additive,
    // multiplicative.
    Exp BitwiseOrExp() {
        SQInteger base = fs->top;
        Exp e = BitwiseXorExp(); e.base = base;
        while (_token == '|') { Lex(); e = MakeBin(OP_BOR, e, base, [this] { return BitwiseXorExp(); }); }
        return e;
    }
    Exp BitwiseXorExp() {
        SQInteger base = fs->top;
        Exp e = BitwiseAndExp(); e.base = base;
        while (_token == '^') { Lex(); e = MakeBin(OP_BXOR, e, base, [this] { return BitwiseAndExp(); }); }
        return e;
    }
    Exp BitwiseAndExp() {
        SQInteger base = fs->top;
        Exp e = EqExp(); e.base = base;
        while (_token == '&') { Lex(); e = MakeBin(OP_BAND, e, base, [this] { return EqExp(); }); }
        return e;
    }
    Exp EqExp() {
        SQInteger base = fs->top;
        Exp e = CompExp(); e.base = base;
        for (;;) {
            int op;
            switch (_token) {
            case TK_EQ: op = OP_EQ; break;
            case TK_NE: op = OP_NE; break;
            case TK_3WAYSCMP: op = OP_CMP3; break;
            default: return e;
            }
            Lex();
            e = MakeBin(op, e, base, [this] { return CompExp(); });
        }
    }
    Exp CompExp() {
        SQInteger base = fs->top;
        Exp e = ShiftExp(); e.base = base;
        for (;;) {
            int op;
            switch (_token) {
            case '>': op = OP_GT; break;
            case '<': op = OP_LT; break;
            case TK_GE: op = OP_GE; break;
            case TK_LE: op = OP_LE; break;
            case TK_INSTANCEOF: op = OP_INSTANCEOF; break;
            default: return e;
            }
            Lex();
            e = MakeBin(op, e, base, [this] { return ShiftExp(); });
        }
    }
    Exp ShiftExp() {
        SQInteger base = fs->top;
        Exp e = PlusExp(); e.base = base;
        for (;;) {
            int op;
            switch (_token) {
            case TK_USHIFTR: op = OP_USHR; break;
            case TK_SHIFTL: op = OP_SHL; break;
            case TK_SHIFTR: op = OP_SHR; break;
            default: return e;
            }
            Lex();
            e = MakeBin(op, e, base, [this] { return PlusExp(); });
        }
    }
    // Folds integer +, - and * at compile time, wrapping modulo the integer width through unsigned
    // arithmetic. Floats and other operators are not folded.
    static bool FoldArith(int op, const SQObjectPtr& a, const SQObjectPtr& b, SQObjectPtr& out) {
        if (a._type == OT_INTEGER && b._type == OT_INTEGER) {
            SQInteger x = _integer(a), y = _integer(b);
            switch (op) {
            case OP_ADD: out = SQObjectPtr((SQInteger)((SQUnsignedInteger)x + (SQUnsignedInteger)y)); return true;
            case OP_SUB: out = SQObjectPtr((SQInteger)((SQUnsignedInteger)x - (SQUnsignedInteger)y)); return true;
            case OP_MUL: out = SQObjectPtr((SQInteger)((SQUnsignedInteger)x * (SQUnsignedInteger)y)); return true;
            }
        }
        return false;
    }
    Exp PlusExp() {
        SQInteger base = fs->top;
        Exp e = MultExp(); e.base = base;
        for (;;) {
            int op;
            switch (_token) {
            case '+': op = OP_ADD; break;
            case '-': op = OP_SUB; break;
            default: return e;
            }
            Lex();
            if (op == OP_ADD || op == OP_SUB) {
                // fast path: x + small integer constant
                SQInteger rl = e.kind == E_CONST ? -1 : Discharge(e);
                Exp r = MultExp();
                if (e.kind == E_CONST && r.kind == E_CONST) {
                    SQObjectPtr folded;
                    if (FoldArith(op, e.cval, r.cval, folded)) { e = Exp(); e.kind = E_CONST; e.cval = folded; e.base = base; fs->top = base; continue; }
                }
                // For example, with '1 + x', x in register 3 and base 5: rr = 3, the 1 is loaded
                // into register 5, top drops back to 5, and ADD 5, 5, 3 writes the result there.
                if (rl < 0) {
                    // constant on the left: load it above the right operand's registers
                    SQInteger rr = Discharge(r);
                    if (fs->top < rr + 1) fs->top = rr + 1;
                    SQInteger lr = Alloc();
                    Exp l2 = e;
                    ToReg(l2, lr);
                    fs->top = base;
                    SQInteger t = Alloc();
                    Emit(op, t, lr, rr);
                    e = Exp(); e.kind = E_REG; e.r = t; e.base = base;
                    continue;
                }
                // A right constant strictly between -1000000 and 1000000 becomes OP_ADDI, with the
                // signed delta in d and c = 1 marking subtraction. For example, 'x - 5' gives d =
                // -5 and c = 1.
                if (r.kind == E_CONST && r.cval._type == OT_INTEGER && _integer(r.cval) > -1000000 && _integer(r.cval) < 1000000) {
                    SQInteger d = op == OP_ADD ? _integer(r.cval) : -_integer(r.cval);
                    e = EmitToNewReg(base, OP_ADDI, rl, op == OP_SUB ? 1 : 0, d);
                    continue;
                }
                SQInteger rr = Discharge(r);
                e = EmitToNewReg(base, (uint8_t)op, rl, rr);
            }
        }
    }
    Exp MultExp() {
        SQInteger base = fs->top;
        Exp e = PrefixedExp(); e.base = base;
        for (;;) {
            int op;
            switch (_token) {
            case '*': op = OP_MUL; break;
            case '/': op = OP_DIV; break;
            case '%': op = OP_MOD; break;
            default: return e;
            }
            Lex();
            SQInteger rl = Discharge(e);
            Exp r = PrefixedExp();
            // Multiplication accepts any constant strictly between -1000000 and 1000000. Division
            // and modulo accept only positive constants below 1000000, so 'x / 0' and 'x % -2' use
            // the general instructions.
            if (r.kind == E_CONST && r.cval._type == OT_INTEGER && _integer(r.cval) < 1000000 &&
                (op == OP_MUL ? _integer(r.cval) > -1000000 : _integer(r.cval) > 0)) {
                // x * k, x / k, x % k with a small integer constant: one instruction
                e = EmitToNewReg(base, op == OP_MUL ? OP_MULI : op == OP_DIV ? OP_DIVI : OP_MODI, rl, 0, _integer(r.cval));
                continue;
            }
            e = EmitToNewReg(base, (uint8_t)op, rl, Discharge(r));
        }
    }

    // The lookup order is: locals of this function, variables of enclosing functions, the constant
    // table, and finally a free name looked up at run time through its literal.
    Exp ResolveName(const SQObjectPtr& id) {
        Exp e;
        e.base = fs->top;
        SQString* name = _string(id);
        SQInteger l = FindLocal(fs, name);
        if (l >= 0) { e.kind = E_LOCAL; e.r = fs->locals[(size_t)l].reg; return e; }
        SQInteger o = FindOuter(fs, name);
        if (o >= 0) { e.kind = E_OUTER; e.k = o; return e; }
        SQObjectPtr cv;
        if (_consts->Get(id, cv)) { e.kind = E_CONST; e.cval = cv; e.cname = id; return e; }
        e.kind = E_GLOBAL;
        e.k = Literal(id);
        return e;
    }

    Exp PrefixedExp() {
        SQInteger base = fs->top;
        Exp e = Factor();
        e.base = base;
        for (;;) {
            switch (_token) {
            case '.': {
                Lex();
                SQObjectPtr id = Expect(TK_IDENTIFIER);
                // A member of an enum constant folds to its value at compile time. An unknown
                // member name is an error.
                if (e.kind == E_CONST && e.cval._type == OT_TABLE) {
                    SQObjectPtr v;
                    if (_table(e.cval)->Get(id, v)) { e.cval = v; continue; }
                    Error("invalid constant [%s.%s]", _stringval(e.cname), _stringval(id));
                }
                // Remembers that the object is 'base', so Call fetches the method directly and
                // passes the current 'this'.
                bool wasbase = e.kind == E_BASE;
                SQInteger obj = Discharge(e);
                e = Exp(); e.kind = E_FIELDK; e.r = obj; e.k = Literal(id); e.base = base; e.isbase = wasbase;
                break;
            }
            case '[': {
                // An index that starts on a new line is refused rather than read as indexing the
                // previous line's expression.
                if (_lex._prevtoken == '\n') Error("cannot brake deref/or comma needed after [exp]=exp slot declaration");
                Lex();
                SQInteger obj = Discharge(e);
                // Keeps the object register live while the index expression is compiled above it.
                if (obj >= base) fs->top = obj + 1;
                Exp k = Expression();
                SQInteger kr = Discharge(k);
                Expect(']');
                e = Exp(); e.kind = E_FIELD; e.r = obj; e.k = kr; e.base = base;
                break;
            }
            case TK_MINUSMINUS: case TK_PLUSPLUS: {
                // A '++' or '--' after a line break belongs to the next statement, so the operand
                // is returned unchanged.
                if (IsEndOfStatement()) return e;
                SQInteger d = _token == TK_PLUSPLUS ? 1 : -1;
                Lex();
                return PostIncr(e, d, base);
            }
            case '(': {
                Lex();
                e = Call(e, base);
                break;
            }
            default: return e;
            }
        }
    }
    // Postfix form: the old value is the result. A local's old value is copied to a temporary and
    // the local is updated in place. Other targets hold the old and new values in two temporaries,
    // and the new one is stored back.
    Exp PostIncr(Exp& e, SQInteger d, SQInteger base) {
        if (e.kind == E_LOCAL) {
            fs->top = base;
            SQInteger t = Alloc();
            Emit(OP_MOVE, t, e.r);
            Emit(OP_ADDI, e.r, e.r, 0, d);
            Exp r; r.kind = E_REG; r.r = t; r.base = base;
            return r;
        }
        if (e.kind == E_REG || e.kind == E_CONST || e.kind == E_BASE) Error("can't '++' or '--' an expression");
        SQInteger old = Alloc();
        Exp tmp = e;
        ToReg(tmp, old);
        SQInteger nv = Alloc();
        Emit(OP_ADDI, nv, old, 0, d);
        Store(e, nv);
        return Result(base, old);
    }
    // Prefix form: the new value is the result. A local is updated in place and its own register
    // is the result. Other targets are read, incremented, stored, and the new value is moved to
    // base.
    Exp PreIncr(Exp& e, SQInteger d, SQInteger base) {
        if (e.kind == E_LOCAL) {
            Emit(OP_ADDI, e.r, e.r, 0, d);
            fs->top = base;
            Exp r; r.kind = E_REG; r.r = e.r; r.base = base;
            return r;
        }
        if (e.kind == E_REG || e.kind == E_CONST || e.kind == E_BASE) Error("can't '++' or '--' an expression");
        SQInteger nv = Alloc();
        Exp tmp = e;
        ToReg(tmp, nv);
        Emit(OP_ADDI, nv, nv, 0, d);
        Store(e, nv);
        return Result(base, nv);
    }
    // Call: callee in e, after '('.
    Exp Call(Exp& e, SQInteger base) {
        SQInteger f;
        if (e.kind == E_FIELD || e.kind == E_FIELDK) {
            fs->top = base;
            f = Alloc();
            Alloc();
            if (e.isbase) {
                Emit(OP_GETK, f, e.r, 0, e.k);
                Emit(OP_MOVE, f + 1, 0);
            } else if (e.kind == E_FIELD) Emit(OP_PREPCALL, f, e.r, e.k);
            else Emit(OP_PREPCALLK, f, e.r, 0, e.k);
        } else if (e.kind == E_GLOBAL) {
            fs->top = base;
            f = Alloc();
            Alloc();
            Emit(OP_GETVAR, f, 0, 0, e.k);
            Emit(OP_MOVE, f + 1, 0);
        } else {
            f = ToNextReg(e);
            SQInteger t = Alloc();
            Emit(OP_MOVE, t, 0);
        }
        SQInteger nargs = 1;
        while (_token != ')') {
            Exp a = Expression();
            ToNextReg(a);
            nargs++;
            if (_token == ',') {
                Lex();
                // A trailing comma before ')' is an error.
                if (_token == ')') Error("expression expected, found ')'");
            }
        }
        Lex();
        // table constructor right after the call: f(args) { ... } is not supported; plain call
        fs->top = base;
        SQInteger t = Alloc();
        Emit(OP_CALL, t, f, nargs);
        Exp r; r.kind = E_REG; r.r = t; r.base = base;
        return r;
    }

    // A literal (a constant, an array or a table) takes a register as soon as it is read,
    // before the next token: with none left, that is where the error is raised.
    void LiteralRegister() {
        if (fs->top > 0xFF) TooManyLocals();
    }
    Exp Factor() {
        NestingGuard nesting(*this);
        Exp e;
        e.base = fs->top;
        switch (_token) {
        case TK_STRING_LITERAL: LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr(Str(_lex._svalue)); Lex(); return e;
        case TK_BASE: Lex(); e.kind = E_BASE; return e;
        case TK_IDENTIFIER: case TK_CONSTRUCTOR: {
            SQObjectPtr id = SQObjectPtr(Str(_token == TK_CONSTRUCTOR ? std::string("constructor") : _lex._svalue));
            Lex();
            e = ResolveName(id);
            // an enum is only ever read through one of its members
            if (e.kind == E_CONST && e.cval._type == OT_TABLE && _token != '.') Error("expected '.'");
            return e;
        }
        // 'this' is register 0 of every function and is treated as a local, so reading it needs no
        // instruction.
        case TK_THIS: Lex(); e.kind = E_LOCAL; e.r = 0; return e;
        // '::name' reads name from the root table, which is loaded into a temporary.
        case TK_DOUBLE_COLON: {
            Lex();
            SQInteger t = Alloc();
            Emit(OP_LOADROOT, t);
            SQObjectPtr id = Expect(TK_IDENTIFIER);
            e.kind = E_FIELDK; e.r = t; e.k = Literal(id);
            return e;
        }
        case TK_NULL: LiteralRegister(); e.kind = E_CONST; Lex(); return e;
        case TK_INTEGER: LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr(_lex._nvalue); Lex(); return e;
        case TK_FLOAT: LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr(_lex._fvalue); Lex(); return e;
        case TK_TRUE: case TK_FALSE: LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr(_token == TK_TRUE); Lex(); return e;
        // Elements are appended one at a time to the same array register. The element count is
        // written into NEWARRAY's d once it is known.
        case '[': {
            LiteralRegister();
            Lex();
            SQInteger t = Alloc();
            SQInteger n = Emit(OP_NEWARRAY, t);
            SQInteger count = 0;
            while (_token != ']') {
                Exp v = Expression();
                SQInteger r = Discharge(v);
                Emit(OP_APPEND, t, r);
                fs->top = t + 1;
                count++;
                if (_token == ',') Lex();
            }
            fs->proto->_instructions[(size_t)n].d = (int32_t)count;
            Lex();
            e.kind = E_REG; e.r = t;
            return e;
        }
        case '{': {
            LiteralRegister();
            Lex();
            SQInteger t = Alloc();
            Emit(OP_NEWTABLE, t);
            ParseTableOrClass(t, ',', '}', false);
            e.kind = E_REG; e.r = t;
            return e;
        }
        case TK_FUNCTION: {
            Lex();
            Expect('(');
            SQInteger t = Alloc();
            CreateFunction(SQObjectPtr(), t, false);
            e.kind = E_REG; e.r = t;
            return e;
        }
        case '@': {
            Lex();
            Expect('(');
            SQInteger t = Alloc();
            CreateFunction(SQObjectPtr(), t, true);
            e.kind = E_REG; e.r = t;
            return e;
        }
        case TK_CLASS: {
            Lex();
            SQInteger c = ClassExp();
            e.kind = E_REG; e.r = c;
            return e;
        }
        // A minus before a number literal makes a negative constant directly, using unsigned
        // negation so the most negative integer wraps. Other operands go through Unary.
        case '-': {
            Lex();
            if (_token == TK_INTEGER) { LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr((SQInteger)(0ULL - (SQUnsignedInteger)_lex._nvalue)); Lex(); return e; }
            if (_token == TK_FLOAT) { LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr(-_lex._fvalue); Lex(); return e; }
            return Unary(OP_NEG, e.base);
        }
        case '!': Lex(); return Unary(OP_NOT, e.base);
        case '~': {
            Lex();
            // '~' on an integer literal folds to its bitwise complement.
            if (_token == TK_INTEGER) { LiteralRegister(); e.kind = E_CONST; e.cval = SQObjectPtr(~_lex._nvalue); Lex(); return e; }
            return Unary(OP_BNOT, e.base);
        }
        case TK_TYPEOF: Lex(); return Unary(OP_TYPEOF, e.base);
        case TK_RESUME: Lex(); return Unary(OP_RESUME, e.base);
        case TK_CLONE: Lex(); return Unary(OP_CLONE, e.base);
        case TK_MINUSMINUS: case TK_PLUSPLUS: {
            SQInteger d = _token == TK_PLUSPLUS ? 1 : -1;
            Lex();
            SQInteger base = fs->top;
            Exp t = PrefixedExp();
            t.base = base;
            return PreIncr(t, d, base);
        }
        // delete needs a slot. A free name is deleted from 'this' (register 0), a.b has its key
        // literal loaded into a register, and OP_DELETE's result goes to base. Deleting a local,
        // an outer or any other expression is an error.
        case TK_DELETE: {
            Lex();
            SQInteger base = fs->top;
            Exp t = PrefixedExp();
            if (t.kind == E_LOCAL || t.kind == E_OUTER) Error("cannot delete an (outer) local");
            if (t.kind == E_GLOBAL) { t.kind = E_FIELDK; t.r = 0; } // a free name is a slot of 'this'
            if (t.kind == E_FIELDK) {
                SQInteger k = Alloc();
                Emit(OP_LOAD, k, 0, 0, t.k);
                t.k = k;
                t.kind = E_FIELD;
            }
            if (t.kind != E_FIELD) Error("can't delete an expression");
            fs->top = base;
            SQInteger r = Alloc();
            Emit(OP_DELETE, r, t.r, t.k);
            e.kind = E_REG; e.r = r; e.base = base;
            return e;
        }
        case '(': {
            Lex();
            Exp in = CommaExpr();
            Expect(')');
            // A parenthesised constant stays a constant, so in '(2 + 3) * x' the sum still folds
            // to 5.
            if (in.kind == E_CONST) return in;
            SQInteger r = Discharge(in);
            e.kind = E_REG; e.r = r;
            return e;
        }
        // The lexer has not read past this token yet, so its current line is the token's own line.
        case TK___LINE__: e.kind = E_CONST; e.cval = SQObjectPtr((SQInteger)_lex._currentline); Lex(); return e;
        case TK___FILE__: e.kind = E_CONST; e.cval = _sourcename; Lex(); return e;
        // In rawcall(f, a, b), f goes to register f with the arguments right after it, and no
        // 'this' is copied from register 0. nargs counts only the listed arguments, 2 here.
        case TK_RAWCALL: {
            Lex();
            Expect('(');
            SQInteger f = Alloc();
            Exp fe = Expression();
            ToReg(fe, f);
            fs->top = f + 1;
            SQInteger nargs = 0;
            while (_token == ',') {
                Lex();
                Exp a = Expression();
                ToNextReg(a);
                nargs++;
            }
            Expect(')');
            fs->top = e.base;
            SQInteger t = Alloc();
            Emit(OP_CALL, t, f, nargs);
            e.kind = E_REG; e.r = t;
            return e;
        }
        default: Error("expression expected");
        }
    }
    // The operand is compiled at prefix level, so '-a.b' negates the field. A minus applied to an
    // integer or float constant folds and emits no code.
    Exp Unary(int op, SQInteger base) {
        Exp t = PrefixedExp();
        t.base = base;
        if (op == OP_NEG && t.kind == E_CONST && (t.cval._type == OT_INTEGER || t.cval._type == OT_FLOAT)) {
            if (t.cval._type == OT_INTEGER) t.cval = SQObjectPtr((SQInteger)(0ULL - (SQUnsignedInteger)_integer(t.cval)));
            else t.cval = SQObjectPtr(-_float(t.cval));
            return t;
        }
        SQInteger r = Discharge(t);
        fs->top = base;
        SQInteger d = Alloc();
        Emit(op, d, r);
        Exp e; e.kind = E_REG; e.r = d; e.base = base;
        return e;
    }
};

} // namespace

// Compiles a whole source into the main function prototype, stores it in out, and returns true. On
// failure it returns false and stores the message in the VM's _lasterror. If raiseerror is set and
// a handler is installed, it also passes the message, source name, line and column to that
// handler.
bool sqCompile(SQVM* v, SQLEXREADFUNC rg, SQUserPointer up, const char* sourcename, SQObjectPtr& out, bool raiseerror, bool lineinfo) {
    Compiler c(v, rg, up, sourcename ? sourcename : "unknown", raiseerror, lineinfo);
    bool nomemory = false;
    try {
        c.Compile(out);
        return true;
    } catch (const CompileError&) {
    } catch (const std::bad_alloc&) {
        // An allocation failure anywhere during compilation becomes a failed compile instead of
        // propagating.
        nomemory = true;
    }
    // running out of memory is reported with the VM's own error, made up front:
    // reporting it allocates nothing
    const char* msg = nomemory ? _stringval(_ss(v)->_nomemory) : c._errmsg.c_str();
    if (raiseerror && _ss(v)->_compilererrorhandler) {
        _ss(v)->_compilererrorhandler(v, msg, sourcename ? sourcename : "unknown", c._errline, c._errcol);
    }
    // Building the message string can itself run out of memory, in which case the preallocated
    // no-memory object is used.
    try {
        v->_lasterror = nomemory ? _ss(v)->_nomemory : SQObjectPtr(_ss(v)->Str(msg));
    } catch (const std::bad_alloc&) {
        v->_lasterror = _ss(v)->_nomemory;
    }
    return false;
}
