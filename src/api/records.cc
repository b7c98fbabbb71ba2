#include "api/records.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace tarn::api {

namespace {

using nlohmann::json;

// Parse errors name the byte offset only: the text around it may be a token or a PIN.
Result<json> parse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(errc::kInvalidArgument, "unexpected end of JSON input");
  }
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return Fail(errc::kInvalidArgument, "invalid JSON at byte " + std::to_string(e.byte));
  } catch (const json::exception&) {
    return Fail(errc::kInvalidArgument, "invalid JSON");
  }
}

Error typeError(std::string_view key, std::string_view want) {
  return Error(errc::kInvalidArgument,
               "field \"" + std::string(key) + "\": expected " + std::string(want));
}

// Reads obj[key] into out when it is a string; missing and null leave out alone.
Status getString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeError(key, "a string"));
  out = it->get<std::string>();
  return Ok();
}

Status getStrings(const json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(typeError(key, "a list of strings"));
  for (const json& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return Fail(typeError(key, "a list of strings"));
    }
  }
  return Ok();
}

Status expectObject(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return Ok();
  return Fail(errc::kInvalidArgument, std::string(what) + ": expected an object");
}

// The elements of the "docs" array of `body`, each an object (or null).
Result<std::vector<json>> docs(std::string_view body) {
  auto v = parse(body);
  if (!v) return Fail(v.error());
  if (auto st = expectObject(*v, "reply"); !st) return Fail(st.error());
  std::vector<json> out;
  if (v->is_null()) return out;
  auto it = v->find("docs");
  if (it == v->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(typeError("docs", "a list"));
  for (json& d : *it) {
    if (auto st = expectObject(d, "docs entry"); !st) return Fail(st.error());
    out.push_back(std::move(d));
  }
  return out;
}

void member(std::string& out, bool& first, std::string_view key, std::string_view value) {
  out += first ? "" : ",";
  first = false;
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, value);
}

}  // namespace

std::string EncodeLoginRequest(std::string_view org_code, std::string_view pin) {
  std::string out = "{";
  bool first = true;
  member(out, first, "organization_id", org_code);
  member(out, first, "pin_code", pin);
  out += '}';
  return out;
}

std::string EncodeAssetRequest(const AssetRequest& req) {
  std::string out = "{";
  bool first = true;
  auto optional = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) member(out, first, key, value);
  };
  member(out, first, "name", req.Name);
  optional("description", req.Description);
  optional("serial", req.Serial);
  member(out, first, "lifeCycleStage", req.LifeCycleStage);
  member(out, first, "organisation", req.Organisation);
  optional("category", req.Category);
  optional("subCategory", req.SubCategory);
  optional("manufacturer", req.Manufacturer);
  out += '}';
  return out;
}

Result<LoginResponse> DecodeLoginResponse(std::string_view body) {
  auto v = parse(body);
  if (!v) return Fail(v.error());
  if (auto st = expectObject(*v, "reply"); !st) return Fail(st.error());
  LoginResponse r;
  if (v->is_null()) return r;
  if (auto st = getString(*v, "accessToken", r.AccessToken); !st) return Fail(st.error());
  auto org = v->find("organisation");
  if (org != v->end()) {
    if (auto st = expectObject(*org, "field \"organisation\""); !st) return Fail(st.error());
    if (org->is_object()) {
      for (Status st :
           {getString(*org, "_id", r.Organisation.ID), getString(*org, "name", r.Organisation.Name),
            getString(*org, "code", r.Organisation.Code)}) {
        if (!st) return Fail(st.error());
      }
    }
  }
  return r;
}

Result<std::vector<AssetCategory>> DecodeCategorySearch(std::string_view body) {
  auto list = docs(body);
  if (!list) return Fail(list.error());
  std::vector<AssetCategory> out;
  for (const json& d : *list) {
    AssetCategory c;
    if (d.is_object()) {
      for (Status st : {getString(d, "_id", c.ID), getString(d, "name", c.Name),
                        getString(d, "key", c.Key), getStrings(d, "parent", c.Parent)}) {
        if (!st) return Fail(st.error());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Manufacturer>> DecodeManufacturerList(std::string_view body) {
  auto list = docs(body);
  if (!list) return Fail(list.error());
  std::vector<Manufacturer> out;
  for (const json& d : *list) {
    Manufacturer m;
    if (d.is_object()) {
      for (Status st : {getString(d, "_id", m.ID), getString(d, "text", m.Text)}) {
        if (!st) return Fail(st.error());
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<std::string>> DecodeAssetsCreated(std::string_view body) {
  auto v = parse(body);
  if (!v) return Fail(v.error());
  std::vector<std::string> ids;
  if (v->is_null()) return ids;
  if (!v->is_array()) return Fail(errc::kInvalidArgument, "reply: expected a list");
  for (const json& e : *v) {
    if (auto st = expectObject(e, "list entry"); !st) return Fail(st.error());
    std::string id;
    if (e.is_object()) {
      if (auto st = getString(e, "_id", id); !st) return Fail(st.error());
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string DecodeErrorMessage(std::string_view body) {
  auto v = parse(body);
  if (!v || !v->is_object()) return {};
  std::string msg;
  if (!getString(*v, "message", msg)) return {};
  return msg;
}

}  // namespace tarn::api
