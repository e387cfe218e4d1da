/*
 * Compiles a small template language into a tree and decides, once at parse time, how each
 * inserted value is escaped, based on the HTML, URL or JavaScript context a browser would be in at
 * that point. Template::parse runs lex to split the source into text and action items, then Parser
 * to build Node trees from {{if}}, {{else}}, {{end}} and {{.field}}, then settle to walk the tree
 * with a Context state machine fed by the static text. settle records an Escape on every Value
 * node, or fails where no escaping is sound. Both branches of an if must leave the same context,
 * and the whole template must end in HTML text. render then only looks values up in TemplateData
 * and applies each node's stored Escape, with no context tracking at render time.
 */
#include "web/http/template.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text_case.hpp"

namespace zuv41::web::http {
namespace {

// ---------------------------------------------------------------------------
// How a value is written out.

enum class Sink : std::uint8_t { HtmlText, Attr, UrlStart, UrlPath, UrlQuery, JsValue, JsString };
// How the attribute value around the insertion is quoted; None means the value is not inside an
// attribute, so no HTML layer is added on top of the sink's own encoding.
enum class Delim : std::uint8_t { None, Double, Single, Unquoted };

// The escaping chosen once by escapeFor and kept in each Value node; applyEscape first encodes for
// the sink, then, unless delim is None, HTML-escapes that result for the attribute around it.
struct Escape {
    Sink sink = Sink::HtmlText;
    Delim delim = Delim::None;
    bool startsUnquoted = false;  // the value is the start of an unquoted attribute value
};

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// The HTML white space set: space, tab, LF, FF and CR; vertical tab is not in it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
using core::lowerASCII;

// Lowercases byte by byte through lowerASCII; used to compare schemes, types and names without
// regard to case.
std::string lowerText(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lowerASCII(c);
    return out;
}

// HTML text and quoted attribute values; an unquoted value also escapes
// everything that would end it or start another attribute.
void appendHTML(std::string& out, std::string_view value, bool unquoted) {
    // Both quote characters are always escaped, so the same output holds inside double quotes,
    // single quotes or no attribute at all.
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD, as a browser would read it
            default:
                // Only for unquoted values: white space, '=' and '`' become numeric references,
                // e.g. a space becomes &#32; and '=' becomes &#61;.
                if (unquoted && (isSpace(c) || c == '=' || c == '`')) {
                    out += fmt::format("&#{};", static_cast<int>(c));
                } else {
                    out += c;
                }
        }
    }
}

// The content of a JavaScript (or JSON) string literal: everything that
// could end the literal, the script element or an HTML attribute around it
// is written as \uXXXX.
std::string jsStringContent(std::string_view value) {
    std::string out;
    // Only a lower bound: each escaped byte grows to six characters.
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned so that bytes of 0x80 and above compare correctly and index kHex within range.
        const auto c = static_cast<unsigned char>(value[i]);
        // U+2028 and U+2029 end lines in older scripts.
        if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
            // i += 2 skips the two continuation bytes, and the loop's ++i passes the lead byte, so
            // the whole three-byte sequence is consumed.
            out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        // Control characters and DEL are escaped; bytes of 0x80 and above are copied, so other
        // UTF-8 text passes through as it is.
        bool escape = c < 0x20 || c == 0x7F;
        switch (c) {
            case '"': case '\'': case '`': case '\\': case '<': case '>': case '&':
            case '+': case '/': case '=': case '$':
                escape = true;
                break;
            default:
                break;
        }
        if (escape) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A URL may start with a scheme only when it is one of these; a URL with no
// scheme is relative.
bool isSafeURL(std::string_view url) {
    // A ':' is a scheme end only when no '/', '?' or '#' comes before it; in "a/b:c" the first
    // stop is '/', so the URL is relative and allowed.
    const auto end = url.find_first_of(":/?#");
    if (end == std::string_view::npos || url[end] != ':') return true;
    // Compared lowercased, so "HTTPS:" passes; ":x" gives an empty scheme, which is refused.
    const std::string scheme = lowerText(url.substr(0, end));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes what a URL may not carry as it is, keeping the characters
// that give it its structure (and "%", so that encoded URLs pass unchanged).
// With `component`, only unreserved characters are kept: a query value.
std::string encodeURL(std::string_view url, bool component) {
    // '%' is among the kept characters, so an already encoded "%20" stays "%20" instead of
    // becoming "%2520".
    static constexpr std::string_view kStructure = "!#$&*+,/:;=?@[]%()";
    std::string out;
    for (char ch : url) {
        // Each byte of a UTF-8 sequence is encoded on its own, e.g. 0xC3 becomes %C3.
        const auto c = static_cast<unsigned char>(ch);
        // With component set, '&', '=', '/' and '?' are encoded too, e.g. "a b&c" becomes
        // "a%20b%26c".
        const bool keep = isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' ||
                          (!component && kStructure.find(ch) != std::string_view::npos);
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0xF];
        }
    }
    return out;
}

// Two layers: the sink's encoding goes into inner, then delim picks the attribute layer. HtmlText
// returns at once, since text outside attributes needs only one HTML pass.
std::string applyEscape(const Escape& e, std::string_view value) {
    std::string inner;
    switch (e.sink) {
        case Sink::HtmlText: appendHTML(inner, value, false); return inner;
        case Sink::Attr: inner = value; break;
        // At the start of a URL, a value whose scheme isSafeURL refuses is replaced whole by
        // kUnsafeURL before encoding.
        case Sink::UrlStart: inner = encodeURL(isSafeURL(value) ? value : kUnsafeURL, false); break;
        case Sink::UrlPath: inner = encodeURL(value, false); break;
        case Sink::UrlQuery: inner = encodeURL(value, true); break;
        // JsValue wraps the content in double quotes, so the value becomes one string literal
        // wherever an expression may stand.
        case Sink::JsValue: inner = '"' + jsStringContent(value) + '"'; break;
        case Sink::JsString: inner = jsStringContent(value); break;
    }
    std::string out;
    switch (e.delim) {
        // None comes from script element content: the sink's output goes out with no HTML layer.
        case Delim::None: return inner;
        case Delim::Double:
        // In a quoted attribute, the HTML layer escapes quotes and '&' again, e.g. a JsValue's
        // quotes come out as &#34;, which the browser decodes before the handler runs.
        case Delim::Single: appendHTML(out, inner, false); return out;
        case Delim::Unquoted:
            appendHTML(out, inner, true);
            // An empty unquoted value would let the next attribute become
            // the value.
            if (out.empty() && e.startsUnquoted) out = "\"\"";
            return out;
    }
    return out;
}

// ---------------------------------------------------------------------------
// The context a browser is in at some point of the static text.

enum class State : std::uint8_t {
    Text,           // HTML text
    Lt,             // after "<"
    LtSlash,        // after "</"
    MarkupDecl,     // after "<!"
    MarkupDash,     // after "<!-"
    Comment,        // inside <!-- -->
    BogusComment,   // <!DOCTYPE …>, <?…>: up to ">"
    TagName,        // reading the name of a start or end tag
    EndTag,         // the rest of an end tag, up to ">"
    InTag,          // between attributes
    AttrName,       // reading an attribute name
    AfterAttrName,  // after an attribute name, "=" may follow
    BeforeValue,    // after "="
    AttrValue,      // inside an attribute value
    RcData,         // <title>, <textarea>: text up to the end tag
    RawText,        // <style> and other raw-text elements, <script> of a data type
    Script,         // <script> of a script or JSON type
};

// Plain text, a URL whose parts are tracked, JavaScript lexed by jsFeed, or a value that takes no
// insertion at all (style, srcdoc).
enum class AttrKind : std::uint8_t { Normal, Url, Js, Refused };
// Start lasts until the first non-space character, Path follows it, and Query begins at the first
// '?' or '#', so fragments count as Query.
enum class UrlPart : std::uint8_t { Start, Path, Query };

// Just enough JavaScript lexing to tell code, strings, template literals, regular expressions and
// comments apart; Slash holds a '/' whose meaning the next character decides.
enum class JsState : std::uint8_t {
    Code, Slash, DoubleQuoted, SingleQuoted, TemplateLiteral, TemplateDollar, Regex, LineComment, BlockComment,
};

// The defaulted == compares every field, braces included, so settle can require both branches of
// an if to leave the same JavaScript state.
struct JsContext {
    JsState state = JsState::Code;
    bool regexpAllowed = true;  // a "/" here starts a regular expression, not a division
    bool escaped = false;       // after a backslash in a literal
    bool inClass = false;       // inside [...] of a regular expression
    bool star = false;          // in a block comment, after "*"
    char prev = 0;              // the character before, white space included
    int run = 0;                // adjacent "+" or "-" so far
    std::string word;           // the identifier being read
    std::vector<int> braces;    // open ${…} of template literals: brace depth inside each

    bool operator==(const JsContext&) const = default;
};

// The whole lexer state carried through settle and compared, after forJoin, to join if branches;
// any field that changes how later text is read must be here.
struct Context {
    State state = State::Text;
    std::string element;  // the tag being read, or the element whose content this is
    // The tag being read is an end tag; its attributes then set no script type and its '>' opens
    // no raw-text element.
    bool endTag = false;
    std::string attr;  // the attribute being read
    AttrKind kind = AttrKind::Normal;
    char delim = 0;  // '"', '\'' or 0 for an unquoted value
    UrlPart url = UrlPart::Start;
    std::string urlHead;        // static text of a URL before its first ":", "/", "?" or "#"
    bool urlHeadOpen = true;    // that end not reached yet
    bool urlHeadDynamic = false;  // a value was inserted there
    bool urlUnsafe = false;     // the URL's own text names a scheme other than http, https, mailto
    bool jsReference = false;   // an event handler holds a character reference
    bool readingType = false;  // inside the type attribute of a <script> start tag
    // The static text of a <script> start tag's type value, read by isScriptType at the '>' of
    // that tag.
    std::string scriptType;
    bool typeDynamic = false;  // a value was inserted into that type
    int dashes = 0;            // adjacent "-" inside a comment
    std::size_t closing = 0;   // characters of "</element" matched so far
    JsContext js;

    bool operator==(const Context&) const = default;
};

// Any byte of 0x80 or above counts as part of an identifier, so non-ASCII names are read as words,
// not operators.
bool isIdentPart(char c) {
    return isAlpha(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// After these words an expression starts, so a '/' begins a regular expression: in "return /a/" it
// does, in "x /a/" it divides.
bool isRegexpKeyword(std::string_view word) {
    static constexpr std::array<std::string_view, 14> kWords = {
        "break", "case", "continue", "delete", "do", "else", "finally", "in", "instanceof", "return",
        "throw", "try", "typeof", "void"};
    for (auto w : kWords) {
        if (w == word) return true;
    }
    return false;
}

// A string, template or regex literal is an operand, so a '/' after it divides; prev is the
// closing character, so a following '+' starts a fresh run.
void closeLiteral(JsContext& j, char c) {
    j.state = JsState::Code;
    j.regexpAllowed = false;
    j.word.clear();
    j.prev = c;
    j.run = 0;
}

// One character in code: opens literals, counts braces inside ${…}, and keeps regexpAllowed up to
// date for the next '/'.
void jsCode(JsContext& j, char c) {
    switch (c) {
        case '"': j.state = JsState::DoubleQuoted; j.escaped = false; return;
        case '\'': j.state = JsState::SingleQuoted; j.escaped = false; return;
        case '`': j.state = JsState::TemplateLiteral; j.escaped = false; return;
        // The '/' is left undecided in Slash; the next character makes it a comment, a regex or a
        // division.
        case '/': j.state = JsState::Slash; return;
        default: break;
    }
    // White space ends the current word but keeps regexpAllowed, so "return /x/" still sees the
    // keyword.
    if (isSpace(c)) {
        j.word.clear();
        j.prev = c;
        j.run = 0;
        return;
    }
    // Only inside ${…} are braces counted: each '{' deepens and each '}' lessens the innermost
    // count, and a '}' at depth 0 closes the substitution. In `${ {a:1} }` the '{' makes 1, the
    // first '}' makes 0 and the last '}' pops.
    if (c == '{' && !j.braces.empty()) ++j.braces.back();
    if (c == '}' && !j.braces.empty()) {
        if (j.braces.back() == 0) {
            j.braces.pop_back();
            j.state = JsState::TemplateLiteral;
            j.escaped = false;
            return;
        }
        --j.braces.back();
    }
    if (isIdentPart(c)) {
        j.word += c;
        j.regexpAllowed = isRegexpKeyword(j.word);
        j.run = 0;
    } else {
        j.word.clear();
        switch (c) {
            case '+':
            case '-':
                // "+" and "-" come before an operand, "++" and "--" after one.
                j.run = j.prev == c ? j.run + 1 : 1;
                j.regexpAllowed = j.run % 2 == 1;
                break;
            case '.':
                j.regexpAllowed = !isDigit(j.prev);  // "42." is a number
                j.run = 0;
                break;
            case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
            case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
                j.regexpAllowed = true;
                j.run = 0;
                break;
            default:  // ")", "]" and the like end an operand
                j.regexpAllowed = false;
                j.run = 0;
        }
    }
    j.prev = c;
}

// Neither an escaped '/' nor one inside [...] ends the regex; /[/]/ closes only at its third '/'.
void regexChar(JsContext& j, char c) {
    if (j.escaped) {
        j.escaped = false;
    } else if (c == '\\') {
        j.escaped = true;
    } else if (c == '[') {
        j.inClass = true;
    } else if (c == ']') {
        j.inClass = false;
    } else if (c == '/' && !j.inClass) {
        closeLiteral(j, c);
    }
}

// Advances the JavaScript state by one character; serves both script element content and event
// handler values.
void jsFeed(JsContext& j, char c) {
    switch (j.state) {
        case JsState::Code: jsCode(j, c); return;
        case JsState::Slash:
            if (c == '/') {
                j.state = JsState::LineComment;
            } else if (c == '*') {
                j.state = JsState::BlockComment;
                j.star = false;
            } else if (j.regexpAllowed) {
                j.state = JsState::Regex;
                j.escaped = false;
                j.inClass = false;
                regexChar(j, c);
            } else {
                // A division; an operand follows.
                j.state = JsState::Code;
                // After a division an operand is expected, so a following '/' starts a regex; the
                // current character is then read as code.
                j.regexpAllowed = true;
                j.word.clear();
                j.prev = '/';
                j.run = 0;
                jsCode(j, c);
            }
            return;
        case JsState::DoubleQuoted:
        case JsState::SingleQuoted: {
            // A backslash escapes only the next character, and the literal closes only on its own
            // quote.
            const char quote = j.state == JsState::DoubleQuoted ? '"' : '\'';
            if (j.escaped) {
                j.escaped = false;
            } else if (c == '\\') {
                j.escaped = true;
            } else if (c == quote) {
                closeLiteral(j, c);
            }
            return;
        }
        case JsState::TemplateLiteral:
            if (j.escaped) {
                j.escaped = false;
            } else if (c == '\\') {
                j.escaped = true;
            } else if (c == '`') {
                closeLiteral(j, c);
            } else if (c == '$') {
                // A '$' is only noted; TemplateDollar decides whether a substitution starts.
                j.state = JsState::TemplateDollar;
            }
            return;
        case JsState::TemplateDollar:
            if (c == '{') {
                // A new depth counter is pushed, and the substitution is lexed as code where an
                // expression starts.
                j.braces.push_back(0);
                j.state = JsState::Code;
                j.regexpAllowed = true;
                j.word.clear();
                j.prev = c;
                j.run = 0;
            } else {
                // A '$' not followed by '{' is literal text; the character is fed again as
                // template text, so "$`" still closes the literal.
                j.state = JsState::TemplateLiteral;
                jsFeed(j, c);
            }
            return;
        case JsState::Regex: regexChar(j, c); return;
        case JsState::LineComment:
            // Ends at LF or CR, with prev set to that character.
            if (c == '\n' || c == '\r') {
                j.state = JsState::Code;
                j.word.clear();
                j.prev = c;
                j.run = 0;
            }
            return;
        case JsState::BlockComment:
            if (j.star && c == '/') {
                j.state = JsState::Code;
                j.word.clear();
                j.prev = ' ';
                j.run = 0;
            } else {
                j.star = c == '*';
            }
            return;
    }
}

// The name is already lowercased by step. A namespace prefix is dropped, except that xmlns:* is a
// URL; a "data-" prefix is dropped too, so data-href is a URL and data-onclick is JavaScript.
AttrKind attrKind(std::string_view attr) {
    std::string_view name = attr;
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        if (name.substr(0, colon) == "xmlns") return AttrKind::Url;
        name.remove_prefix(colon + 1);  // xlink:href is href
    }
    if (name.starts_with("data-")) name.remove_prefix(5);
    // Any name starting with "on" counts as a handler, "one" included.
    if (name.starts_with("on")) return AttrKind::Js;
    if (name == "style" || name == "srcdoc") return AttrKind::Refused;
    static constexpr std::array<std::string_view, 20> kURLs = {
        "action", "archive", "background", "cite", "classid", "codebase", "data", "dynsrc", "formaction", "href",
        "icon", "longdesc", "lowsrc", "manifest", "ping", "poster", "profile", "src", "srcset", "usemap"};
    for (auto u : kURLs) {
        if (name == u) return AttrKind::Url;
    }
    // Names that merely contain src, uri or url are URLs as well, e.g. "datasrc" or "imageurl".
    if (name == "xmlns" || name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
        name.find("url") != std::string_view::npos) {
        return AttrKind::Url;
    }
    return AttrKind::Normal;
}

// Only the part before ';' is compared, trimmed and lowercased, so " Text/JavaScript;
// charset=utf-8" matches "text/javascript". A missing type leaves scriptType empty, which matches
// "". JSON types are lexed as script too, so values in them become JS strings.
bool isScriptType(const Context& c) {
    if (c.typeDynamic) return true;  // unknown: treated as script, the stricter reading
    std::string type = lowerText(c.scriptType);
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    while (!type.empty() && isSpace(type.back())) type.pop_back();
    while (!type.empty() && isSpace(type.front())) type.erase(type.begin());
    static constexpr std::array<std::string_view, 14> kTypes = {
        "", "module", "text/javascript", "application/javascript", "application/x-javascript",
        "text/x-javascript", "text/ecmascript", "application/ecmascript", "application/x-ecmascript",
        "text/x-ecmascript", "text/jscript", "text/livescript", "application/json", "application/ld+json"};
    for (auto t : kTypes) {
        if (t == type) return true;
    }
    return false;
}

// Resets URL tracking to the start of a value.
void clearURL(Context& c) {
    c.url = UrlPart::Start;
    c.urlHead.clear();
    c.urlHeadOpen = true;
    c.urlHeadDynamic = false;
    c.urlUnsafe = false;
}

// Forgets the attribute just finished, after a value ends and at the end of a tag; scriptType and
// typeDynamic are kept because endOfTag still needs them.
void clearAttribute(Context& c) {
    c.attr.clear();
    c.kind = AttrKind::Normal;
    c.delim = 0;
    clearURL(c);
    c.jsReference = false;
    c.readingType = false;
    c.js = {};
}

// Starts a value with its quote (0 when unquoted) and takes its kind from the attribute name. Only
// a type value of a <script> start tag records scriptType, cleared first, so a later type
// attribute replaces an earlier one.
void beginValue(Context& c, char delim) {
    c.state = State::AttrValue;
    c.delim = delim;
    c.kind = attrKind(c.attr);
    clearURL(c);
    c.jsReference = false;
    c.js = {};
    c.readingType = !c.endTag && c.element == "script" && c.attr == "type";
    if (c.readingType) c.scriptType.clear();
}

// At a tag's '>', chooses how the element's content is read: Script or RawText for <script> by its
// type, RawText for the listed elements, RcData for <title> and <textarea>, otherwise Text.
// element is kept only in those states, where closesElement needs its name.
void endOfTag(Context& c) {
    clearAttribute(c);
    c.closing = 0;
    c.state = State::Text;
    if (!c.endTag) {
        const std::string& e = c.element;
        if (e == "script") {
            c.state = isScriptType(c) ? State::Script : State::RawText;
        } else if (e == "style" || e == "xmp" || e == "iframe" || e == "noembed" || e == "noframes" ||
                   e == "noscript" || e == "plaintext") {
            c.state = State::RawText;
        } else if (e == "title" || e == "textarea") {
            c.state = State::RcData;
        }
    }
    // The script type belongs to this tag alone, so it is dropped whatever the element.
    c.scriptType.clear();
    c.typeDynamic = false;
    c.endTag = false;
    if (c.state == State::Text) c.element.clear();
}

// Inside an element read to its end tag: true when `c` completes "</name".
bool closesElement(Context& c, char ch) {
    // closing counts the characters of this target matched so far, compared lowercased.
    const std::string target = "</" + c.element;
    if (c.closing == target.size()) {
        // After the full name only white space, '/' or '>' ends the element, so "</scripts" does
        // not.
        if (isSpace(ch) || ch == '/' || ch == '>') {
            // '>' returns to Text at once; otherwise the rest of the end tag is skipped in EndTag.
            // js is reset so a script's lexer state does not reach later text.
            c.state = ch == '>' ? State::Text : State::EndTag;
            c.element.clear();
            c.js = {};
            c.closing = 0;
            return true;
        }
        c.closing = 0;
    }
    if (lowerASCII(ch) == target[c.closing]) {
        ++c.closing;
    } else {
        // A '<' that breaks a match restarts at 1: in "</scr</script>" the second '<' sets closing
        // to 1 and the rest matches.
        c.closing = ch == '<' ? 1 : 0;
    }
    return false;
}

// One character of an attribute value's static text: extends the script type when that is being
// read, and tracks URL or JavaScript state for later insertions.
void valueChar(Context& c, char ch) {
    if (c.readingType) c.scriptType += ch;
    switch (c.kind) {
        case AttrKind::Url:
            // Leading white space before a URL is not taken into its scheme.
            if (c.urlHeadOpen && !(c.url == UrlPart::Start && isSpace(ch))) {
                if (ch == ':') {
                    // The template itself names the scheme: values go into
                    // it only when it is one of ours.
                    const std::string scheme = lowerText(c.urlHead);
                    if (c.urlHeadDynamic || !(scheme == "http" || scheme == "https" || scheme == "mailto")) {
                        c.urlUnsafe = true;
                    }
                    c.urlHeadOpen = false;
                } else if (ch == '/' || ch == '?' || ch == '#') {
                    // '/', '?' or '#' before any ':' makes the URL relative, so no scheme can
                    // follow.
                    c.urlHeadOpen = false;
                } else if (ch == '&') {
                    c.urlUnsafe = true;  // a character reference could spell the ":"
                } else {
                    c.urlHead += ch;
                }
            }
            // '?' or '#' moves to the query part, where values are encoded as components; in
            // "/search?q=" an inserted value goes through encodeURL with component set.
            if (ch == '?' || ch == '#') {
                c.url = UrlPart::Query;
            } else if (c.url == UrlPart::Start && !isSpace(ch)) {
                c.url = UrlPart::Path;
            }
            break;
        case AttrKind::Js:
            // Any '&' is noted, and escapeFor then refuses values anywhere later in this handler.
            if (ch == '&') c.jsReference = true;
            jsFeed(c.js, ch);
            break;
        case AttrKind::Normal:
        case AttrKind::Refused: break;
    }
}

// One character of static text; false asks for the same character again in
// the new state.
bool step(Context& c, char ch) {
    // Lt and BeforeValue are the only states that return false, and each hands over to a state
    // that always returns true, so a character is stepped at most twice.
    switch (c.state) {
        case State::Text:
            if (ch == '<') c.state = State::Lt;
            return true;
        case State::Lt:
            if (isAlpha(ch)) {
                c.state = State::TagName;
                // Names are lowercased as read, so element comparisons ignore case; a new start
                // tag drops any type left from before.
                c.element = std::string(1, lowerASCII(ch));
                c.endTag = false;
                c.scriptType.clear();
                c.typeDynamic = false;
            } else if (ch == '/') {
                c.state = State::LtSlash;
            } else if (ch == '!') {
                c.state = State::MarkupDecl;
            } else if (ch == '?') {
                c.state = State::BogusComment;
            } else {
                c.state = State::Text;
                // A '<' not followed by a letter, '/', '!' or '?' is text, and the character is
                // read again in Text, so in "<<" the second '<' can start a tag.
                return false;
            }
            return true;
        case State::LtSlash:
            if (isAlpha(ch)) {
                c.state = State::TagName;
                c.element = std::string(1, lowerASCII(ch));
                c.endTag = true;
            } else {
                // "</>" is skipped entirely, and "</" followed by a non-letter begins a bogus
                // comment up to '>'.
                c.state = ch == '>' ? State::Text : State::BogusComment;
            }
            return true;
        case State::MarkupDecl:
            // "<!>" ends at once; "<!" not followed by '-', as in <!DOCTYPE, is read as a bogus
            // comment.
            c.state = ch == '-' ? State::MarkupDash : ch == '>' ? State::Text : State::BogusComment;
            return true;
        case State::MarkupDash:
            if (ch == '-') {
                c.state = State::Comment;
                c.dashes = 2;  // "<!-->" and "<!--->" end at once
            } else {
                c.state = ch == '>' ? State::Text : State::BogusComment;
            }
            return true;
        case State::Comment:
            if (ch == '-') {
                ++c.dashes;
            } else {
                // Only a '>' right after two or more dashes closes; any other character resets the
                // count, so "--->" closes too.
                if (ch == '>' && c.dashes >= 2) c.state = State::Text;
                c.dashes = 0;
            }
            return true;
        case State::BogusComment:
            if (ch == '>') c.state = State::Text;
            return true;
        case State::TagName:
            if (isSpace(ch) || ch == '/') {
                // White space or '/' after the name moves to the attributes; an end tag's rest is
                // skipped up to '>'.
                c.state = c.endTag ? State::EndTag : State::InTag;
            } else if (ch == '>') {
                endOfTag(c);
            } else {
                c.element += lowerASCII(ch);
            }
            return true;
        case State::EndTag:
            if (ch == '>') {
                c.state = State::Text;
                c.element.clear();
                c.endTag = false;
            }
            return true;
        case State::InTag:
            if (ch == '>') {
                endOfTag(c);
            } else if (!isSpace(ch) && ch != '/') {
                c.state = State::AttrName;
                c.attr = std::string(1, lowerASCII(ch));
            }
            return true;
        case State::AttrName:
            if (isSpace(ch)) {
                c.state = State::AfterAttrName;
            } else if (ch == '/') {
                // A '/' ends a name that had no value, and the attribute is forgotten.
                c.state = State::InTag;
                c.attr.clear();
            } else if (ch == '=') {
                c.state = State::BeforeValue;
            } else if (ch == '>') {
                endOfTag(c);
            } else {
                c.attr += lowerASCII(ch);
            }
            return true;
        case State::AfterAttrName:
            if (ch == '/') {
                c.state = State::InTag;
                c.attr.clear();
            } else if (ch == '=') {
                c.state = State::BeforeValue;
            } else if (ch == '>') {
                endOfTag(c);
            } else if (!isSpace(ch)) {
                c.state = State::AttrName;
                c.attr = std::string(1, lowerASCII(ch));
            }
            return true;
        case State::BeforeValue:
            if (ch == '"' || ch == '\'') {
                beginValue(c, ch);
            } else if (ch == '>') {
                endOfTag(c);
            } else if (!isSpace(ch)) {
                // An unquoted value begins with this character, which is fed again in AttrValue so
                // it counts towards the value.
                beginValue(c, 0);
                return false;
            }
            return true;
        case State::AttrValue:
            // A quoted value ends at its own quote, an unquoted one at white space; the tag goes
            // on in InTag.
            if (c.delim != 0 ? ch == c.delim : isSpace(ch)) {
                clearAttribute(c);
                c.state = State::InTag;
            } else if (c.delim == 0 && ch == '>') {
                endOfTag(c);
            } else {
                valueChar(c, ch);
            }
            return true;
        case State::RcData:
        case State::RawText:
        case State::Script:
            // Each content character is checked against the end tag first; only script content
            // feeds the JavaScript lexer, and a character that completes the end tag is not fed.
            if (!closesElement(c, ch) && c.state == State::Script) jsFeed(c.js, ch);
            return true;
    }
    return true;
}

// Steps through the text, stepping a character again while step asks for it.
void feed(Context& c, std::string_view text) {
    for (char ch : text) {
        while (!step(c, ch)) {
        }
    }
}

// An inserted JsValue is a string literal, an operand, so code after it reads '/' as division;
// prev is set as if a closing quote came last.
void afterJsValue(JsContext& j) {
    j.state = JsState::Code;
    j.regexpAllowed = false;
    j.word.clear();
    j.prev = '"';
    j.run = 0;
}

// The escaping of a value inserted in JavaScript; an error text when none
// is sound there.
std::optional<std::string> jsEscapeFor(JsContext& j, Delim delim, Escape& e) {
    switch (j.state) {
        case JsState::Slash:
            // A pending '/' that would start a regex refuses; one that would divide falls through,
            // and the value becomes the operand after it, with the state moved to Code.
            if (j.regexpAllowed) return "inside a JavaScript regular expression";
            [[fallthrough]];
        case JsState::Code:
            e = {Sink::JsValue, delim};
            afterJsValue(j);
            return std::nullopt;
        case JsState::DoubleQuoted:
        case JsState::SingleQuoted:
        case JsState::TemplateLiteral:
            if (j.escaped) return "after a backslash in a JavaScript string";
            // The literal continues after the value, so the JavaScript state is left as it is.
            e = {Sink::JsString, delim};
            return std::nullopt;
        case JsState::TemplateDollar: return "after \"$\" in a JavaScript template literal";
        case JsState::Regex: return "inside a JavaScript regular expression";
        case JsState::LineComment:
        case JsState::BlockComment: return "inside a JavaScript comment";
    }
    return "in an unknown JavaScript context";
}

// The escaping of a value inserted at `c`, which moves past the value; an
// error text when no escaping is sound there.
std::optional<std::string> escapeFor(Context& c, Escape& e) {
    switch (c.state) {
        case State::Text:
            e = {Sink::HtmlText, Delim::None};
            return std::nullopt;
        case State::RcData:
            // A partial "</…" match means the value would land inside a possible end tag.
            if (c.closing != 0) return "inside an end tag";
            e = {Sink::HtmlText, Delim::None};
            return std::nullopt;
        case State::Lt:
        case State::LtSlash:
        case State::TagName:
        case State::EndTag: return "inside a tag name";
        case State::MarkupDecl:
        case State::MarkupDash:
        case State::Comment:
        case State::BogusComment: return "inside an HTML comment";
        case State::InTag:
        case State::AttrName:
        case State::AfterAttrName: return "in place of an attribute name";
        // Raw-text elements such as <style> take no values at all.
        case State::RawText: return fmt::format("inside a <{}> element", c.element);
        case State::Script:
            if (c.closing != 0) return "inside an end tag";
            return jsEscapeFor(c.js, Delim::None, e);
        case State::BeforeValue:
        case State::AttrValue: {
            const bool starts = c.state == State::BeforeValue;
            // A value right after "=" begins an unquoted value, so beginValue sets up the
            // attribute as if its first character came now.
            if (starts) beginValue(c, 0);
            const Delim delim = c.delim == '"' ? Delim::Double : c.delim == '\'' ? Delim::Single : Delim::Unquoted;
            // A value in a script's type makes the type unknown, and isScriptType then treats the
            // element as script.
            if (c.readingType) c.typeDynamic = true;
            switch (c.kind) {
                case AttrKind::Refused: return fmt::format("inside the {} attribute", c.attr);
                case AttrKind::Normal: e = {Sink::Attr, delim}; break;
                case AttrKind::Url:
                    if (c.urlUnsafe) return "inside a URL of a scheme other than http, https or mailto";
                    // A value inside the scheme part makes any later ':' in the static text refuse
                    // further values, since valueChar checks urlHeadDynamic.
                    if (c.urlHeadOpen) c.urlHeadDynamic = true;
                    // At the start the value's own scheme is checked and may be replaced; in the
                    // path structure characters are kept; in the query all but unreserved
                    // characters are encoded.
                    e = {c.url == UrlPart::Start  ? Sink::UrlStart
                         : c.url == UrlPart::Path ? Sink::UrlPath
                                                  : Sink::UrlQuery,
                         delim};
                    break;
                case AttrKind::Js:
                    // The browser decodes references before the script runs,
                    // so the static text may not read as it is written.
                    if (c.jsReference) return "in an event handler that holds a character reference";
                    if (auto error = jsEscapeFor(c.js, delim, e)) return error;
                    break;
            }
            // Set last, since the cases above assign e as a whole and would reset it.
            e.startsUnquoted = starts;
            return std::nullopt;
        }
    }
    return "in an unknown context";
}

// Two branches that end in contexts differing only in what came just before
// continue alike.
Context forJoin(Context c) {
    // word, prev and run are cleared on both sides before comparing, and the joined context goes
    // on with them cleared.
    c.js.word.clear();
    c.js.prev = 0;
    c.js.run = 0;
    return c;
}

// ---------------------------------------------------------------------------
// Lexing and parsing.

struct Item {
    // Static text, or the trimmed content of one {{…}} action; line is the 1-based line where it
    // starts.
    enum class Kind { Text, Action } kind;
    std::string text;
    int line;
};

int countLines(std::string_view text) {
    int n = 0;
    // Counts '\n' only, so CR-only line ends do not advance the line.
    for (char c : text) n += c == '\n';
    return n;
}

// Where the action starting at `from` (just after "{{") ends: the position
// of its "}}", quotes and comments skipped; npos when it never ends.
std::size_t actionEnd(std::string_view source, std::size_t from) {
    std::size_t i = from;
    while (i < source.size() && isSpace(source[i])) ++i;
    if (source.substr(i).starts_with("/*")) {
        const auto close = source.find("*/", i + 2);
        if (close == std::string_view::npos) return std::string_view::npos;
        return source.find("}}", close + 2);
    }
    char quote = 0;
    for (; i < source.size(); ++i) {
        const char c = source[i];
        if (quote != 0) {
            // Only double-quoted strings have backslash escapes; backquoted ones end at the next
            // '`'. A "}}" inside either does not end the action.
            if (c == '\\' && quote == '"') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '`') {
            quote = c;
        } else if (c == '}' && i + 1 < source.size() && source[i + 1] == '}') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Alternates text and action items. "{{- " trims white space at the end of the text before it and
// " -}}" at the start of the text after it; "a \n{{- .x -}}\n b" gives text "a", action ".x", text
// "b".
Result<std::vector<Item>> lex(std::string_view name, std::string_view source) {
    std::vector<Item> items;
    std::size_t pos = 0;
    int line = 1;
    bool trimNext = false;
    // <= lets a tail after the last action run once; at the end find returns npos and the loop
    // breaks.
    while (pos <= source.size()) {
        const auto open = source.find("{{", pos);
        std::string_view text = source.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
        const int textLine = line;
        // line advances over the untrimmed text, so later items keep their true lines.
        line += countLines(text);
        if (trimNext) {
            while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        }
        if (open == std::string_view::npos) {
            if (!text.empty()) items.push_back({Item::Kind::Text, std::string(text), textLine});
            break;
        }
        std::size_t start = open + 2;
        // The '-' must be followed by white space, so "{{-3}}" is not a trim marker.
        if (start + 1 < source.size() && source[start] == '-' && isSpace(source[start + 1])) {
            while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
            start += 2;
        }
        if (!text.empty()) items.push_back({Item::Kind::Text, std::string(text), textLine});
        const auto close = actionEnd(source, start);
        if (close == std::string_view::npos) return fail("template: {}:{}: unclosed action", name, line);
        std::size_t contentEnd = close;
        trimNext = false;
        // Likewise " -}}" needs white space before the '-'; contentEnd >= start + 2 keeps that
        // check inside the action.
        if (contentEnd >= start + 2 && source[contentEnd - 1] == '-' && isSpace(source[contentEnd - 2])) {
            trimNext = true;
            contentEnd -= 2;
        }
        std::string_view content = source.substr(start, contentEnd - start);
        while (!content.empty() && isSpace(content.front())) content.remove_prefix(1);
        while (!content.empty() && isSpace(content.back())) content.remove_suffix(1);
        // Comment actions produce no item; line here is the line of the "{{".
        if (!content.starts_with("/*")) items.push_back({Item::Kind::Action, std::string(content), line});
        // Lines inside the action, braces included, are added after the item has taken its start
        // line.
        line += countLines(source.substr(open, close + 2 - open));
        pos = close + 2;
    }
    return items;
}

}  // namespace

// The same escaping as values in HTML text; it also serves quoted attribute values, since both
// quotes are escaped.
std::string escapeHTML(std::string_view text) {
    std::string out;
    appendHTML(out, text, false);
    return out;
}

// A field looked up at render time, or a literal given in backquotes or double quotes.
struct Operand {
    bool isField = false;
    std::string text;  // the field name or the literal's value
};

// Truthy holds when the value is non-empty; Eq and Ne compare two strings byte by byte.
enum class CondOp : std::uint8_t { Truthy, Eq, Ne };

struct Condition {
    CondOp op = CondOp::Truthy;
    Operand a;
    Operand b;
};

// Value nodes get their escape from settle at parse time; an If's otherwise list holds one nested
// If for {{else if}}.
struct Template::Node {
    enum class Kind : std::uint8_t { Text, Value, If } kind = Kind::Text;
    int line = 0;
    std::string text;  // Text: the bytes; Value: the field name
    Escape escape;
    Condition cond;
    std::vector<Node> then;
    std::vector<Node> otherwise;
};

namespace {

using Node = Template::Node;

// ASCII letters, digits and '_', not starting with a digit; the empty string is not one.
bool isIdentifier(std::string_view s) {
    if (s.empty() || !(isAlpha(s[0]) || s[0] == '_')) return false;
    for (char c : s) {
        if (!(isAlpha(c) || isDigit(c) || c == '_')) return false;
    }
    return true;
}

// Recursive descent with next_ as the shared cursor: parseList and parseIf call each other, and
// stopLine_, stopText_ and pendingCondition_ tell the caller what the last stopping action was.
class Parser {
public:
    Parser(std::string_view name, const std::vector<Item>& items) : name_(name), items_(items) {}

    enum class Stop { Eof, End, Else, ElseIf };

    Result<std::vector<Node>> parseAll() {
        std::vector<Node> nodes;
        auto stop = parseList(nodes);
        if (!stop) return std::unexpected(stop.error());
        // An {{end}} or {{else}} with no open {{if}} stops the top-level list early and is
        // reported here.
        if (*stop != Stop::Eof) return error(stopLine_, "unexpected {{{{{}}}}}", stopText_);
        return nodes;
    }

private:
    template <class... Args>
    std::unexpected<Error> error(int line, fmt::format_string<Args...> format, Args&&... args) const {
        return fail("template: {}:{}: {}", name_, line, fmt::format(format, std::forward<Args>(args)...));
    }

    // Reads nodes into `out` up to {{end}}, {{else}}, {{else if …}} or the
    // end; an {{else if}}'s condition is left in pendingCondition_.
    Result<Stop> parseList(std::vector<Node>& out) {
        while (next_ < items_.size()) {
            const Item& item = items_[next_++];
            if (item.kind == Item::Kind::Text) {
                out.push_back(Node{Node::Kind::Text, item.line, item.text, {}, {}, {}, {}});
                continue;
            }
            auto words = split(item.text, item.line);
            if (!words) return std::unexpected(words.error());
            const auto& w = *words;
            if (w.empty()) return error(item.line, "empty action");
            if (w[0] == "end" || w[0] == "else") {
                // Recorded before returning so the caller can report where the branch stopped.
                stopLine_ = item.line;
                stopText_ = item.text;
                if (w[0] == "end") {
                    if (w.size() != 1) return error(item.line, "unexpected words after end");
                    return Stop::End;
                }
                if (w.size() == 1) return Stop::Else;
                if (w[1] != "if") return error(item.line, "unexpected {{{{{}}}}}", item.text);
                // The words after "if" form the condition of {{else if …}}.
                auto cond = condition(std::vector<std::string>(w.begin() + 2, w.end()), item.line);
                if (!cond) return std::unexpected(cond.error());
                pendingCondition_ = std::move(*cond);
                return Stop::ElseIf;
            }
            if (w[0] == "if") {
                auto cond = condition(std::vector<std::string>(w.begin() + 1, w.end()), item.line);
                if (!cond) return std::unexpected(cond.error());
                auto node = parseIf(std::move(*cond), item.line);
                if (!node) return std::unexpected(node.error());
                out.push_back(std::move(*node));
                continue;
            }
            // A value is one word ".name" with an identifier after the dot, e.g. {{.title}};
            // dotted paths such as .a.b are refused.
            if (w.size() == 1 && w[0].size() > 1 && w[0][0] == '.' && isIdentifier(std::string_view(w[0]).substr(1))) {
                Node node;
                node.kind = Node::Kind::Value;
                node.line = item.line;
                node.text = w[0].substr(1);
                out.push_back(std::move(node));
                continue;
            }
            return error(item.line, "unsupported action {{{{{}}}}}", item.text);
        }
        return Stop::Eof;
    }

    // The rest of an {{if}}: its branches, through the {{end}}.
    Result<Node> parseIf(Condition cond, int line) {
        Node node;
        node.kind = Node::Kind::If;
        node.line = line;
        node.cond = std::move(cond);
        auto stop = parseList(node.then);
        if (!stop) return std::unexpected(stop.error());
        switch (*stop) {
            // Reported at the {{if}}'s own line.
            case Stop::Eof: return error(line, "{{{{if}}}} without {{{{end}}}}");
            case Stop::End: return node;
            case Stop::Else: {
                auto after = parseList(node.otherwise);
                if (!after) return std::unexpected(after.error());
                // The else branch must end in {{end}}; another {{else}} there is reported at its
                // own line.
                if (*after != Stop::End) {
                    return error(*after == Stop::Eof ? line : stopLine_, "{{{{else}}}} without {{{{end}}}}");
                }
                return node;
            }
            case Stop::ElseIf: {
                // {{else if c}} … {{end}} is {{else}}{{if c}} … {{end}}{{end}}.
                auto inner = parseIf(std::move(pendingCondition_), stopLine_);
                if (!inner) return std::unexpected(inner.error());
                node.otherwise.push_back(std::move(*inner));
                return node;
            }
        }
        return node;
    }

    // Accepts .field, `raw` with no escapes, or "quoted" with \n, \t, \r, \" and \\; "a\tb" gives
    // a, a tab, b.
    Result<Operand> operand(const std::string& word, int line) const {
        if (word.size() > 1 && word[0] == '.' && isIdentifier(std::string_view(word).substr(1))) {
            return Operand{true, word.substr(1)};
        }
        if (word.size() >= 2 && word.front() == '`' && word.back() == '`') {
            return Operand{false, word.substr(1, word.size() - 2)};
        }
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
            std::string value;
            for (std::size_t i = 1; i + 1 < word.size(); ++i) {
                char c = word[i];
                // i + 2 < size keeps the escaped character before the closing quote; a backslash
                // right before that quote is taken as a plain character.
                if (c == '\\' && i + 2 < word.size()) {
                    c = word[++i];
                    switch (c) {
                        case 'n': c = '\n'; break;
                        case 't': c = '\t'; break;
                        case 'r': c = '\r'; break;
                        case '"': case '\\': break;
                        default: return error(line, "unknown escape \\{} in {}", c, word);
                    }
                }
                value += c;
            }
            return Operand{false, value};
        }
        return error(line, "unsupported operand {}", word);
    }

    // A single field tests non-emptiness, and a literal alone is refused since its value is fixed;
    // three words eq or ne a b compare; any other shape is unsupported.
    Result<Condition> condition(const std::vector<std::string>& w, int line) const {
        Condition cond;
        if (w.size() == 1) {
            auto a = operand(w[0], line);
            if (!a) return std::unexpected(a.error());
            if (!a->isField) return error(line, "{{{{if}}}} needs a field or a comparison");
            cond.a = std::move(*a);
            return cond;
        }
        if (w.size() == 3 && (w[0] == "eq" || w[0] == "ne")) {
            auto a = operand(w[1], line);
            if (!a) return std::unexpected(a.error());
            auto b = operand(w[2], line);
            if (!b) return std::unexpected(b.error());
            cond.op = w[0] == "eq" ? CondOp::Eq : CondOp::Ne;
            cond.a = std::move(*a);
            cond.b = std::move(*b);
            return cond;
        }
        return error(line, "unsupported condition");
    }

    // The words of an action; quoted strings stay whole, quotes included.
    Result<std::vector<std::string>> split(std::string_view text, int line) const {
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < text.size()) {
            if (isSpace(text[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            if (text[i] == '"' || text[i] == '`') {
                const char quote = text[i];
                // In double quotes a backslash skips the next character, so \" does not end the
                // word.
                for (++j; j < text.size() && text[j] != quote; ++j) {
                    if (text[j] == '\\' && quote == '"') ++j;
                }
                if (j >= text.size()) return error(line, "unterminated string in {{{{{}}}}}", text);
                ++j;
            } else {
                while (j < text.size() && !isSpace(text[j])) ++j;
            }
            // Quoted words keep their quotes so operand can tell literals from fields; a word ends
            // right at its closing quote.
            words.emplace_back(text.substr(i, j - i));
            i = j;
        }
        return words;
    }

    // A view and a reference into parse's arguments; the Parser must not outlive them.
    std::string_view name_;
    const std::vector<Item>& items_;
    std::size_t next_ = 0;
    int stopLine_ = 0;
    std::string stopText_;
    Condition pendingCondition_;
};

// Walks the tree from context `c`, fixing the escaping of every value.
Result<Context> settle(std::string_view name, std::vector<Node>& nodes, Context c) {
    for (auto& node : nodes) {
        switch (node.kind) {
            // Text moves the context; a Value takes its escape from the context it lands in, and
            // escapeFor may move the context too.
            case Node::Kind::Text: feed(c, node.text); break;
            case Node::Kind::Value:
                if (auto problem = escapeFor(c, node.escape)) {
                    return fail("template: {}:{}: {{{{.{}}}}} {}", name, node.line, node.text, *problem);
                }
                break;
            case Node::Kind::If: {
                // Both branches start from the same context; an if without else settles an empty
                // list, so its then branch must end where it began, e.g. "{{if .x}}<b{{end}}"
                // fails.
                auto a = settle(name, node.then, c);
                if (!a) return a;
                auto b = settle(name, node.otherwise, c);
                if (!b) return b;
                if (!(forJoin(*a) == forJoin(*b))) {
                    return fail("template: {}:{}: the branches of {{{{if}}}} end in different contexts", name,
                                node.line);
                }
                // The then branch's context goes on; after the check it matches the else branch's
                // in every compared field.
                c = forJoin(std::move(*a));
                break;
            }
        }
    }
    return c;
}

// A pointer into data, or null for a missing field; valid while data lives.
const std::string* lookup(const TemplateData& data, const std::string& field) {
    auto it = data.find(field);
    return it == data.end() ? nullptr : &it->second;
}

// Appends in order; a missing value stops it with a failure, leaving out with the partial text.
Status renderNodes(std::string_view name, const std::vector<Node>& nodes, const TemplateData& data, std::string& out) {
    for (const auto& node : nodes) {
        switch (node.kind) {
            case Node::Kind::Text: out += node.text; break;
            case Node::Kind::Value: {
                const std::string* value = lookup(data, node.text);
                if (value == nullptr) return fail("template: {}:{}: no value for .{}", name, node.line, node.text);
                out += applyEscape(node.escape, *value);
                break;
            }
            case Node::Kind::If: {
                auto resolve = [&](const Operand& o) -> const std::string* {
                    // A literal operand points at its own text inside the node.
                    return o.isField ? lookup(data, o.text) : &o.text;
                };
                const std::string* a = resolve(node.cond.a);
                if (a == nullptr) return fail("template: {}:{}: no value for .{}", name, node.line, node.cond.a.text);
                // Non-empty is true, so "0" and "false" count as true.
                bool holds = !a->empty();
                if (node.cond.op != CondOp::Truthy) {
                    const std::string* b = resolve(node.cond.b);
                    if (b == nullptr) {
                        return fail("template: {}:{}: no value for .{}", name, node.line, node.cond.b.text);
                    }
                    // Eq holds when the strings are equal, Ne when not; ne on "a" and "a" gives
                    // true == false, which is false.
                    holds = (*a == *b) == (node.cond.op == CondOp::Eq);
                }
                if (auto st = renderNodes(name, holds ? node.then : node.otherwise, data, out); !st) return st;
                break;
            }
        }
    }
    return {};
}

}  // namespace

// The tree is shared and const, so copies of a Template use one tree.
Template::Template(std::string name, std::shared_ptr<const std::vector<Node>> nodes)
    : name_(std::move(name)), nodes_(std::move(nodes)) {}

// Lex, parse, then settle from HTML text; a template ending anywhere else, e.g. after "<a href="
// or inside "<script>", is refused.
Result<Template> Template::parse(std::string_view name, std::string_view source) {
    auto items = lex(name, source);
    if (!items) return std::unexpected(items.error());
    auto nodes = Parser(name, *items).parseAll();
    if (!nodes) return std::unexpected(nodes.error());
    auto end = settle(name, *nodes, Context{});
    if (!end) return std::unexpected(end.error());
    if (end->state != State::Text) {
        return fail("template: {}: ends inside a tag, a comment or an element that needs its end tag", name);
    }
    return Template(std::string(name), std::make_shared<const std::vector<Node>>(std::move(*nodes)));
}

// Only lookups and the escapes chosen at parse time; on failure the partial output is dropped.
Result<std::string> Template::render(const TemplateData& data) const {
    std::string out;
    if (auto st = renderNodes(name_, *nodes_, data, out); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace zuv41::web::http
