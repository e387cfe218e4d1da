#pragma once
// HTML templates that escape every inserted value for the spot where it
// stands.
//
// Syntax (a small subset of the usual double-brace form):
//   {{.Field}}                         the value of Field
//   {{if eq .Field "text"}} … {{end}}  also `ne`, a bare `.Field` (true when
//   {{else}} / {{else if …}}           not empty), operands in either order;
//                                      blocks nest
//   {{/* comment */}}                  dropped
//   {{- … -}}                          trims the white space before / after
//
// When a template is parsed, its static text is read the way a browser reads
// it, and every {{.Field}} learns its context once and for all:
//   - HTML text (and <title>/<textarea>): HTML-escaped;
//   - an attribute value (quoted or not): HTML-escaped, unquoted values also
//     escape white space, "=" and "`";
//   - a URL attribute (href, src, action, …): at the start of the URL only
//     http, https, mailto and relative URLs pass, anything else becomes
//     kUnsafeURL; the value is then percent-encoded (fully in the query or
//     fragment) and HTML-escaped;
//   - JavaScript (a <script> element of a script or JSON type, or an on…
//     attribute): inside a string literal as string content with \uXXXX
//     escapes; elsewhere as a complete string literal "…";
// Spots where no escaping is sound are refused at parse time: tag and
// attribute names, comments, style sheets and style attributes, raw-text
// elements, JavaScript regular expressions and comments, URLs whose own text
// names a scheme other than http, https or mailto (href="javascript:{{.X}}"),
// event handlers holding character references, and {{if}} branches that end
// in different contexts. A value is always a string: in JavaScript outside
// a literal it becomes a string literal, never a number.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shared/base/result.hpp"

namespace zuv41::web::http {

// Text made safe for HTML text and quoted attribute values: & < > " ' as
// character references, NUL as U+FFFD.
[[nodiscard]] std::string escapeHTML(std::string_view text);

// The values a template is rendered with, by field name.
using TemplateData = std::map<std::string, std::string, std::less<>>;

// What an unsafe URL is replaced with.
inline constexpr std::string_view kUnsafeURL = "about:invalid#zuv41";

class Template {
public:
    // Parses `source`; errors read "template: <name>:<line>: <what>".
    [[nodiscard]] static Result<Template> parse(std::string_view name, std::string_view source);

    // The page for `data`; a field the template uses but `data` lacks is an
    // error. Fields the template does not use are ignored.
    [[nodiscard]] Result<std::string> render(const TemplateData& data) const;

    [[nodiscard]] const std::string& name() const { return name_; }

    struct Node;

private:
    Template(std::string name, std::shared_ptr<const std::vector<Node>> nodes);

    std::string name_;
    std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace zuv41::web::http
