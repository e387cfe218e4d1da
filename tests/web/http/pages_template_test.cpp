// The HTML template engine: escaping by context, refused contexts, and the
// if/else logic.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/http/template.hpp"

namespace zuv41::web::http {
namespace {

// Hostile values: the first closes a script element, the second breaks out of a double-quoted
// attribute, the third is a javascript: URL.
const std::string kScriptBreak = "</script><script>alert(1)</script>";
const std::string kAttrBreak = "\" onmouseover=\"x";
const std::string kJsURL = "javascript:alert(1)";

// Parses and renders in one step. A failure in either step is recorded and an empty string
// returned, so the calling loop goes on with the next case. The name t only shows up in error
// messages.
std::string renderWith(std::string_view source, const TemplateData& data) {
    auto tmpl = Template::parse("t", source);
    EXPECT_TRUE(tmpl) << source << ": " << tmpl.error().message;
    if (!tmpl) return "";
    auto out = tmpl->render(data);
    EXPECT_TRUE(out) << source << ": " << out.error().message;
    return out ? *out : "";
}

struct EscapeCase {
    std::string source;
    std::string value;
    std::string expected;
};

TEST(PagesTemplate, EscapesEachValueForItsSpot) {
    // A value at the start of a URL, even after leading whitespace in the template, passes only
    // with an allowed scheme. So javascript:, JavaScript:, a leading space, a tab inside the
    // scheme and data: all become about:invalid#zuv41, while https:, mailto: and relative paths
    // stay. After a fixed prefix such as /verify/ no scheme filter runs. In a query value every
    // reserved byte is percent-encoded, e.g. : ( ) as %3A %28 %29.
    const std::vector<EscapeCase> cases = {
        // HTML text and RCDATA
        {"<p>{{.V}}</p>", kScriptBreak, "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {"<p>{{.V}}</p>", kAttrBreak, "<p>&#34; onmouseover=&#34;x</p>"},
        {"<p>{{.V}}</p>", "a & b 'c'", "<p>a &amp; b &#39;c&#39;</p>"},
        {"<title>{{.V}}</title>", kScriptBreak, "<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
        // attribute values: double, single, unquoted
        {"<div title=\"{{.V}}\"></div>", kAttrBreak, "<div title=\"&#34; onmouseover=&#34;x\"></div>"},
        {"<div title='{{.V}}'></div>", "' onclick='x", "<div title='&#39; onclick=&#39;x'></div>"},
        {"<div title={{.V}}></div>", kAttrBreak, "<div title=&#34;&#32;onmouseover&#61;&#34;x></div>"},
        {"<div title={{.V}} hidden></div>", "", "<div title=\"\" hidden></div>"},
        {"<div title=\"{{.V}}\"></div>", kScriptBreak,
         "<div title=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;\"></div>"},
        // URL attributes: scheme filter at the start, then percent- and HTML-escaping
        {"<a href=\"{{.V}}\">x</a>", kJsURL, "<a href=\"about:invalid#zuv41\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", "JavaScript:alert(1)", "<a href=\"about:invalid#zuv41\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", " javascript:alert(1)", "<a href=\"about:invalid#zuv41\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", "java\tscript:alert(1)", "<a href=\"about:invalid#zuv41\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", "data:text/html,<script>", "<a href=\"about:invalid#zuv41\">x</a>"},
        {"<a href=\" {{.V}}\">x</a>", kJsURL, "<a href=\" about:invalid#zuv41\">x</a>"},
        {"<img src=\"{{.V}}\">", kJsURL, "<img src=\"about:invalid#zuv41\">"},
        {"<form action={{.V}}></form>", kJsURL, "<form action=about:invalid#zuv41></form>"},
        {"<a href=\"{{.V}}\">x</a>", kAttrBreak, "<a href=\"%22%20onmouseover=%22x\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", "https://example.com/a b?q=<x>&r=1",
         "<a href=\"https://example.com/a%20b?q=%3Cx%3E&amp;r=1\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", "mailto:ops@example.com", "<a href=\"mailto:ops@example.com\">x</a>"},
        {"<a href=\"{{.V}}\">x</a>", "/verify/ab?user=x%20y", "<a href=\"/verify/ab?user=x%20y\">x</a>"},
        {"<a href=\"/verify/{{.V}}\">x</a>", kJsURL, "<a href=\"/verify/javascript:alert(1)\">x</a>"},
        {"<a href=\"mailto:{{.V}}\">x</a>", "a b@x", "<a href=\"mailto:a%20b@x\">x</a>"},
        {"<svg><a xlink:href=\"{{.V}}\">x</a></svg>", kJsURL, "<svg><a xlink:href=\"about:invalid#zuv41\">x</a></svg>"},
        {"<a href=\"/x?code={{.V}}\">x</a>", "a&b=c d/\"", "<a href=\"/x?code=a%26b%3Dc%20d%2F%22\">x</a>"},
        {"<a href=\"{{.V}}/x?code={{.V}}\">x</a>", kJsURL,
         "<a href=\"about:invalid#zuv41/x?code=javascript%3Aalert%281%29\">x</a>"},
        // JavaScript string literals inside a script element
        {"<script>var s = \"{{.V}}\";</script>", kScriptBreak,
         "<script>var s = \"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscript\\u003e\";</script>"},
        {"<script>var s = \"{{.V}}\";</script>", kAttrBreak,
         "<script>var s = \"\\u0022 onmouseover\\u003d\\u0022x\";</script>"},
        {"<script>var s = '{{.V}}';</script>", "'; alert(1); '", "<script>var s = '\\u0027; alert(1); \\u0027';</script>"},
        {"<script>var s = `{{.V}}`;</script>", "${alert(1)}`", "<script>var s = `\\u0024{alert(1)}\\u0060`;</script>"},
        {"<script>var s = \"{{.V}}\";</script>", "a\\b\nc\r\xE2\x80\xA8" "d&e",
         "<script>var s = \"a\\u005cb\\u000ac\\u000d\\u2028d\\u0026e\";</script>"},
        // JavaScript values: a whole string literal
        {"<script>var s = {{.V}};</script>", kScriptBreak,
         "<script>var s = \"\\u003c\\u002fscript\\u003e\\u003cscript\\u003ealert(1)\\u003c\\u002fscript\\u003e\";</script>"},
        {"<script>var a = b / {{.V}};</script>", "1", "<script>var a = b / \"1\";</script>"},
        {"<script>var a = \"/\" + {{.V}};</script>", "x", "<script>var a = \"/\" + \"x\";</script>"},
        {"<script>var a = `${ {{.V}} }`;</script>", "x", "<script>var a = `${ \"x\" }`;</script>"},
        // event handler attributes: JavaScript, then HTML-escaped
        {"<button onclick=\"go('{{.V}}')\">b</button>", kAttrBreak,
         "<button onclick=\"go('\\u0022 onmouseover\\u003d\\u0022x')\">b</button>"},
        {"<button onclick=\"go({{.V}})\">b</button>", "x", "<button onclick=\"go(&#34;x&#34;)\">b</button>"},
        // back to HTML text after the script element ends
        {"<script>var a = 1;</script><p>{{.V}}</p>", kScriptBreak,
         "<script>var a = 1;</script><p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {"<script>var s = \"</script><p>{{.V}}</p>", "<b>", "<script>var s = \"</script><p>&lt;b&gt;</p>"},
        {"<!-- a <script> in a comment --><p>{{.V}}</p>", "<b>", "<!-- a <script> in a comment --><p>&lt;b&gt;</p>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderWith(c.source, {{"V", c.value}}), c.expected) << c.source << " with " << c.value;
    }
}

// In a JSON data block a value comes back out of the JSON exactly as it went
// in, whatever it holds.
TEST(PagesTemplate, JsonBlockRoundTripsHostileValues) {
    // The values cover script closing, every kind of quote, backslashes, line and paragraph
    // separators, an HTML comment and a template-literal substitution.
    const std::vector<std::string> values = {kScriptBreak, kAttrBreak, kJsURL, "back\\slash \"q\" 'q' `q`",
                                             "line\nbreak\r\xE2\x80\xA8\xE2\x80\xA9 end", "<!-- x -->", "${x}"};
    const std::string open = "<script type=\"application/json\" id=\"cfg\">";
    // V is tried both inside a JSON string and as the whole JSON value.
    for (const auto& source : {open + "{\"v\": \"{{.V}}\"}</script>", open + "{\"v\": {{.V}}}</script>"}) {
        for (const auto& value : values) {
            const std::string page = renderWith(source, {{"V", value}});
            ASSERT_TRUE(page.starts_with(open)) << page;
            const auto end = page.find("</script>", open.size());
            // The first </script> after the opening tag must be the one at the very end. Its
            // position is page.size() - 9, since </script> is nine characters, which proves the
            // value never ended the element early.
            ASSERT_EQ(end, page.size() - 9) << "the value closed the element: " << page;
            // The text between the tags must parse as JSON and give V back unchanged.
            const auto parsed = nlohmann::json::parse(page.substr(open.size(), end - open.size()));
            EXPECT_EQ(parsed.at("v").get<std::string>(), value) << source;
        }
    }
}

// Spots with no sound escaping are refused when parsing, not when rendering. This also covers
// branches that end in different contexts, sources that end inside an attribute or script,
// malformed actions, and actions or conditions the engine does not support.
TEST(PagesTemplate, RefusesSpotsWithoutSoundEscaping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<{{.V}}>", "inside a tag name"},
        {"</{{.V}}>", "inside a tag name"},
        {"<div {{.V}}></div>", "in place of an attribute name"},
        {"<div class=\"a\" {{.V}}=\"x\"></div>", "in place of an attribute name"},
        {"<!-- {{.V}} -->", "inside an HTML comment"},
        {"<style>p { color: {{.V}} }</style>", "inside a <style> element"},
        {"<p style=\"color: {{.V}}\">x</p>", "inside the style attribute"},
        {"<iframe srcdoc=\"{{.V}}\"></iframe>", "inside the srcdoc attribute"},
        {"<script type=\"text/template\">{{.V}}</script>", "inside a <script> element"},
        {"<script>var r = /{{.V}}/;</script>", "regular expression"},
        {"<script>return /a{{.V}}/.test(x)</script>", "regular expression"},
        {"<script>// {{.V}}\n</script>", "inside a JavaScript comment"},
        {"<script>/* {{.V}} */</script>", "inside a JavaScript comment"},
        {"<script>var s = \"\\{{.V}}\";</script>", "after a backslash"},
        {"<a href=\"javascript:{{.V}}\">x</a>", "scheme other than"},
        {"<a href=\" JavaScript:void({{.V}})\">x</a>", "scheme other than"},
        {"<a href=\"javascript&#58;{{.V}}\">x</a>", "scheme other than"},
        {"<a href=\"{{.V}}:x{{.V}}\">x</a>", "scheme other than"},
        {"<button onclick=\"go(&quot;{{.V}}&quot;)\">b</button>", "character reference"},
        {"<a {{if .X}}href=\"{{else}}title=\"{{end}}{{.V}}\">x</a>", "different contexts"},
        {"{{if .X}}<script>{{end}}<p>{{.V}}</p>", "different contexts"},
        {"<p title=\"{{.V}}", "ends inside"},
        {"<script>var a = 1;", "ends inside"},
        {"{{.V}", "unclosed action"},
        {"{{if .X}}x", "without {{end}}"},
        {"x{{end}}", "unexpected {{end}}"},
        {"{{else}}", "unexpected {{else}}"},
        {"{{range .X}}{{end}}", "unsupported action"},
        {"{{if lt .X \"1\"}}{{end}}", "unsupported condition"},
        {"{{.V | html}}", "unsupported action"},
    };
    for (const auto& [source, problem] : cases) {
        auto tmpl = Template::parse("page", source);
        ASSERT_FALSE(tmpl) << source;
        // Each error starts with template: and the name given to parse. The problem is then
        // matched as a substring only.
        EXPECT_TRUE(tmpl.error().message.starts_with("template: page")) << tmpl.error().message;
        EXPECT_NE(tmpl.error().message.find(problem), std::string::npos) << source << ": " << tmpl.error().message;
    }
}

// eq and ne compare exactly and case-sensitively, with a field on either side. A bare field is
// true when it is non-empty, so "0" counts as true. else if chains and nested ifs each pick
// exactly one branch.
TEST(PagesTemplate, ConditionsChooseTheirBranch) {
    struct Case {
        std::string source;
        TemplateData data;
        std::string expected;
    };
    const std::string typed = "{{if eq .Type \"server\"}}S{{else}}U{{end}}";
    const std::vector<Case> cases = {
        {typed, {{"Type", "server"}}, "S"},
        {typed, {{"Type", "user"}}, "U"},
        {typed, {{"Type", "Server"}}, "U"},
        {typed, {{"Type", ""}}, "U"},
        {"{{if eq \"server\" .Type}}S{{end}}.", {{"Type", "server"}}, "S."},
        {"{{if ne .Type \"server\"}}not{{end}}.", {{"Type", "server"}}, "."},
        {"{{if ne .Type \"server\"}}not{{end}}.", {{"Type", "user"}}, "not."},
        {"{{if eq .A .B}}same{{else}}differ{{end}}", {{"A", "x"}, {"B", "x"}}, "same"},
        {"{{if .A}}set{{else}}empty{{end}}", {{"A", ""}}, "empty"},
        {"{{if .A}}set{{else}}empty{{end}}", {{"A", "0"}}, "set"},
        {"{{if eq .T \"a\"}}A{{else if eq .T \"b\"}}B{{else}}C{{end}}", {{"T", "a"}}, "A"},
        {"{{if eq .T \"a\"}}A{{else if eq .T \"b\"}}B{{else}}C{{end}}", {{"T", "b"}}, "B"},
        {"{{if eq .T \"a\"}}A{{else if eq .T \"b\"}}B{{else}}C{{end}}", {{"T", "c"}}, "C"},
        {"{{if eq .X \"1\"}}[{{if eq .Y \"1\"}}11{{else}}10{{end}}]{{else}}[{{if eq .Y \"1\"}}01{{else}}00{{end}}]{{end}}",
         {{"X", "1"}, {"Y", "0"}}, "[10]"},
        {"{{if eq .X \"1\"}}[{{if eq .Y \"1\"}}11{{else}}10{{end}}]{{else}}[{{if eq .Y \"1\"}}01{{else}}00{{end}}]{{end}}",
         {{"X", "0"}, {"Y", "1"}}, "[01]"},
        {"{{if eq .Q \"a \\\"q\\\" }}\"}}yes{{end}}", {{"Q", "a \"q\" }}"}}, "yes"},
        {"a  {{- if eq .T \"x\" -}}  X  {{- end -}}  b", {{"T", "x"}}, "aXb"},
        {"a{{/* a note }} */}}b", {}, "ab"},
        // the branches set attribute values that are escaped in place
        {"<input min=\"{{if eq .Type \"server\"}}1000{{else}}1{{end}}\" title=\"{{.Type}}\">",
         {{"Type", "\"><b>"}}, "<input min=\"1\" title=\"&#34;&gt;&lt;b&gt;\">"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderWith(c.source, c.data), c.expected) << c.source;
}

// A field that the render reaches but the data lacks fails with no value for. This holds whether
// the field is printed or compared on either side of eq.
TEST(PagesTemplate, MissingFieldsFailTheRender) {
    for (const std::string source : {"<p>{{.Code}}</p>", "{{if eq .Type \"x\"}}{{end}}", "{{if eq \"x\" .Type}}{{end}}"}) {
        auto tmpl = Template::parse("page", source);
        ASSERT_TRUE(tmpl) << tmpl.error().message;
        auto out = tmpl->render({{"Other", "x"}});
        ASSERT_FALSE(out) << source;
        EXPECT_NE(out.error().message.find("no value for"), std::string::npos) << out.error().message;
    }
    // The untaken branch's fields are not needed.
    auto tmpl = Template::parse("page", "{{if eq .T \"a\"}}{{.A}}{{else}}{{.B}}{{end}}");
    ASSERT_TRUE(tmpl);
    // Only B is reached here, and its < is still escaped to &lt;.
    EXPECT_EQ(tmpl->render({{"T", "b"}, {"B", "<"}}).value(), "&lt;");
}

}  // namespace
}  // namespace zuv41::web::http
