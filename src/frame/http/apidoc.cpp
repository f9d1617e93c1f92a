/*
 * Builds a Swagger 2.0 document from the engine's route table and serves it beside a small HTML
 * viewer. SwaggerDocument filters the routes, has SwaggerPath rewrite each path and collect its
 * parameter names, then merges those names with the documented parameters. RegisterSwagger ties
 * this to one wildcard route, whose handler answers with a redirect, the page, the document or a
 * 404. The encoded document is shared state, filled under a once flag when it is first asked for.
 */
#include "frame/http/apidoc.h"
#include "frame/base/codes.h"

#include <mutex>

#include "frame/http/reply.h"
#include "util/json_text.h"
#include "util/text_util.h"

namespace core::http {
namespace {

// "/core/t/:table/d/*id" -> "/t/{table}/d/{id}" with the names of its parameters.
std::string SwaggerPath(std::string_view path, std::string_view base, std::vector<std::string>& params) {
  // The caller has already checked that the path starts with the base, so the cut cannot run past
  // the end.
  std::string_view rest = path.substr(base.size());
  std::string out;
  size_t i = 0;
  while (i < rest.size()) {
    if ((rest[i] == ':' || rest[i] == '*') && i > 0 && rest[i - 1] == '/') {
      size_t end = rest.find('/', i);
      if (end == std::string_view::npos) end = rest.size();
      std::string name(rest.substr(i + 1, end - i - 1));
      params.push_back(name);
      out += "{" + name + "}";
      i = end;
    } else {
      out += rest[i++];
    }
  }
  // A route that is the base path itself leaves nothing over, and is listed as "/".
  return out.empty() ? "/" : out;
}

// The page fetches "doc.json" by a relative address, so it works under any prefix. An operation
// with several tags appears in the group of each one, and one without tags goes under "default".
// Texts from the document pass through esc before they reach innerHTML; a new column needs the
// same.
const char kViewer[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>API</title>
<style>
body{font-family:sans-serif;margin:2em;color:#222}h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.5em}
.op{border:1px solid #ddd;border-radius:4px;margin:.4em 0;padding:.4em .6em}
.m{display:inline-block;min-width:5em;font-weight:bold;text-transform:uppercase}
.get{color:#1a6}.post{color:#27c}.put{color:#c70}.patch{color:#a5c}.delete{color:#c33}
table{border-collapse:collapse;margin:.3em 0 .2em 5em;font-size:.9em}td,th{border:1px solid #eee;padding:2px 6px;text-align:left}
</style></head><body><h1 id="title">API</h1><p id="desc"></p><div id="ops"></div>
<script>
fetch('doc.json').then(r=>r.json()).then(d=>{
  const esc=s=>String(s==null?'':s).replace(/[&<>"]/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'}[c]));
  document.getElementById('title').textContent=(d.info&&d.info.title)||'API';
  document.getElementById('desc').textContent=(d.info&&d.info.description)||'';
  const groups={};
  for(const [p,ops] of Object.entries(d.paths||{}))for(const [m,op] of Object.entries(ops)){
    for(const t of (op.tags&&op.tags.length?op.tags:['default']))(groups[t]=groups[t]||[]).push([m,p,op]);}
  let h='';
  for(const t of Object.keys(groups).sort()){
    h+='<h2>'+esc(t)+'</h2>';
    for(const [m,p,op] of groups[t]){
      h+='<div class="op"><span class="m '+m+'">'+m+'</span> <code>'+esc((d.basePath||'')+p)+'</code> '+esc(op.summary);
      if(op.parameters&&op.parameters.length){h+='<table><tr><th>name</th><th>in</th><th>type</th><th>required</th><th>description</th></tr>';
        for(const q of op.parameters)h+='<tr><td>'+esc(q.name)+'</td><td>'+esc(q.in)+'</td><td>'+esc(q.type||'object')+'</td><td>'+(q.required?'yes':'')+'</td><td>'+esc(q.description)+'</td></tr>';
        h+='</table>';}
      h+='</div>';}}
  document.getElementById('ops').innerHTML=h;
});
</script></body></html>
)html";

}  // namespace

Json SwaggerDocument(const std::vector<RouteInfo>& routes, std::string_view base_path) {
  Json doc;
  doc["swagger"] = "2.0";
  doc["info"] = Json{{"title", "核心服务"}, {"description", "云平台核心服务接口文档"}, {"version", ""}, {"contact", Json::object()}};
  doc["host"] = "";
  doc["basePath"] = std::string(base_path);
  doc["schemes"] = Json::array({"http", "https"});
  doc["securityDefinitions"] =
      Json{{"ApiKeyAuth", Json{{"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}}}};
  Json paths = Json::object();
  for (const auto& r : routes) {
    // Routes with neither summary nor tags stay out of the document, even when they have a
    // description or parameters.
    if (r.doc.summary.empty() && r.doc.tags.empty()) continue;
    if (r.path.substr(0, base_path.size()) != base_path) continue;
    std::vector<std::string> names;
    std::string p = SwaggerPath(r.path, base_path, names);
    Json op = Json::object();
    if (!r.doc.summary.empty()) op["summary"] = r.doc.summary;
    if (!r.doc.description.empty()) op["description"] = r.doc.description;
    if (!r.doc.tags.empty()) op["tags"] = r.doc.tags;
    op["produces"] = Json::array({"application/json"});
    Json params = Json::array();
    // Path parameters the route's own documentation leaves out are added as required strings. For
    // "/t/{table}/d/{id}" with only "id" documented, "table" is generated here and "id" comes from
    // the loop below, so neither is listed twice.
    for (const auto& n : names) {
      bool listed = false;
      for (const auto& dp : r.doc.params) listed = listed || (dp.in == "path" && dp.name == n);
      if (!listed) params.push_back(Json{{"name", n}, {"in", "path"}, {"type", "string"}, {"required", true}});
    }
    for (const auto& dp : r.doc.params) {
      // Swagger demands that path parameters be required, so the documented flag is overruled for
      // them.
      Json q{{"name", dp.name}, {"in", dp.in}, {"required", dp.required || dp.in == "path"}};
      if (!dp.description.empty()) q["description"] = dp.description;
      // Body parameters carry a schema, the others a plain type; a body without a schema is
      // described as a bare object.
      if (dp.in == "body") q["schema"] = dp.schema.is_null() ? Json{{"type", "object"}} : dp.schema;
      else q["type"] = dp.type;
      params.push_back(std::move(q));
    }
    if (!params.empty()) op["parameters"] = std::move(params);
    Json ok{{"description", "OK"}};
    if (!r.doc.reply_schema.is_null()) ok["schema"] = r.doc.reply_schema;
    op["responses"] = Json{{"200", ok}};
    // A token rule takes precedence: `secured` is looked at only when the rule is empty.
    if (!r.doc.token.empty()) {
      // What the guard asks: a right stricter than "any" refuses a request without a token, whatever the row's token
      // rule says of an anonymous one.
      const std::string token = !r.doc.rights.empty() && r.doc.rights != "any" ? "required" : r.doc.token;
      op["x-token"] = token;
      if (!r.doc.rights.empty()) op["x-rights"] = r.doc.rights;
      // required: the key must be sent; optional: the key or nothing; none: the route never looks at a token.
      Json key{{"ApiKeyAuth", Json::array()}};
      if (token == "required") op["security"] = Json::array({key});
      else if (token == "optional") op["security"] = Json::array({key, Json::object()});
      else op["security"] = Json::array();
    } else if (r.doc.secured) {
      op["security"] = Json::array({Json{{"ApiKeyAuth", Json::array()}}});
    }
    paths[p][util::AsciiLower(r.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  doc["definitions"] = Json::object();
  return doc;
}

void RegisterSwagger(Engine& engine, const std::string& prefix) {
  // The handler keeps a plain pointer, so the engine must stay at its address for as long as the
  // route can be called.
  const Engine* e = &engine;
  // Handlers may be copied and a once_flag cannot be, so flag and text live behind shared pointers
  // and all copies of the handler use the same pair.
  auto once = std::make_shared<std::once_flag>();
  auto text = std::make_shared<std::string>();
  engine.GET(prefix + "/swagger/*any", [e, prefix, once, text](Context& c) {
    std::string any = c.Param("any");
    if (any == "/" || any.empty()) {
      c.SetHeader("Location", prefix + "/swagger/index.html");
      c.Write(301, "", "");
      c.Abort();
      return;
    }
    if (any == "/index.html") {
      c.Write(200, "text/html; charset=utf-8", kViewer);
      c.Abort();
      return;
    }
    if (any == "/doc.json") {
      // Requests arriving together wait here until the text is complete, and later ones only read
      // it. Should building throw, the flag stays unset and the next request tries again.
      std::call_once(*once, [&] { *text = util::JsonEncode(SwaggerDocument(e->Routes(), prefix)); });
      c.Write(200, kJsonContentType, *text);
      c.Abort();
      return;
    }
    ResError(c, NewResponse(404, kCodeRouteNotFound, Json::object(), "未找到请求路由"));
  });
}

}  // namespace core::http
