/*
 * Turns request records into JSON text and reply bodies back into records. The decoders parse the
 * body first, check the shape of the outer value, then copy members through the field tables or
 * getString. The first error ends a decoding, so a caller gets a whole result or none. No state is
 * shared between calls.
 */
#include "api/records.h"

#include <nlohmann/json.hpp>
#include <span>

#include "base/json_record.h"

namespace tarn::api {

namespace {

using json = jsonrec::Json;

// Parse errors name the byte offset only: the text around it may be a token or a PIN.
Result<json> parse(std::string_view body) {
  // Gives an empty or blank body its own message instead of a byte offset; the four characters are
  // all the white space JSON knows.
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

std::string fieldContext(std::string_view key) { return "field \"" + std::string(key) + "\""; }

// The API's lists of strings may hold nulls; they read as empty strings.
constexpr jsonrec::Dialect kDialect{fieldContext, "expected", true};

using jsonrec::Field;
using jsonrec::Omit;

// For example, typeError("docs", "a list") reads: field "docs": expected a list.
Error typeError(std::string_view key, std::string_view want) {
  return Error(errc::kInvalidArgument, fieldContext(key) + ": expected " + std::string(want));
}

// Reads obj[key] into out when it is a string; missing and null leave out alone.
Status getString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  // Null has to be caught before the type check, which would refuse it: {"_id":null} succeeds and
  // leaves out as it was.
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeError(key, "a string"));
  out = it->get<std::string>();
  return Ok();
}

// Reads the members of `fields` from `obj` (an object or null) into `out`.
template <typename T>
Status readFields(const json& obj, std::span<const Field<T>> fields, T& out) {
  // Callers have run expectObject, so a non-object here can only be null; out then keeps its
  // defaults.
  if (!obj.is_object()) return Ok();
  jsonrec::ObjectReader r(obj, kDialect);
  jsonrec::ReadFields<T>(r, out, fields);
  // The reader holds its error, so it is asked once after the fields are read. By then out may be
  // partly filled; the callers drop it on failure.
  if (r.error()) return Fail(*r.error());
  return Ok();
}

// Each row pairs a JSON key with the member it fills. A new member stays empty until it has a row
// here.
constexpr Field<LoginOrganisation> kOrganisationFields[] = {
    {"_id", &LoginOrganisation::ID},
    {"name", &LoginOrganisation::Name},
    {"code", &LoginOrganisation::Code},
};
constexpr Field<AssetCategory> kCategoryFields[] = {
    {"_id", &AssetCategory::ID},
    {"name", &AssetCategory::Name},
    {"key", &AssetCategory::Key},
    {"parent", &AssetCategory::Parent},
};
constexpr Field<Manufacturer> kManufacturerFields[] = {
    {"_id", &Manufacturer::ID},
    {"text", &Manufacturer::Text},
};
// Written in this order; the optional ones only when set.
constexpr Field<AssetRequest> kAssetFields[] = {
    {"name", &AssetRequest::Name},
    {"description", &AssetRequest::Description, Omit::kWhenEmpty},
    {"serial", &AssetRequest::Serial, Omit::kWhenEmpty},
    {"lifeCycleStage", &AssetRequest::LifeCycleStage},
    {"organisation", &AssetRequest::Organisation},
    {"category", &AssetRequest::Category, Omit::kWhenEmpty},
    {"subCategory", &AssetRequest::SubCategory, Omit::kWhenEmpty},
    {"manufacturer", &AssetRequest::Manufacturer, Omit::kWhenEmpty},
};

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
  // The body null and the body {"docs":null} both end as an empty list, not as an error.
  if (v->is_null()) return out;
  auto it = v->find("docs");
  if (it == v->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(typeError("docs", "a list"));
  for (json& d : *it) {
    if (auto st = expectObject(d, "docs entry"); !st) return Fail(st.error());
    // Moves the entry out of the parsed tree, which is local and ends with this call. Null entries
    // are kept: {"docs":[{"_id":"7"},null]} gives two elements.
    out.push_back(std::move(d));
  }
  return out;
}

// The "docs" list of `body`, each entry read as a T through `fields`.
template <typename T>
Result<std::vector<T>> decodeDocs(std::string_view body, std::span<const Field<T>> fields) {
  auto list = docs(body);
  if (!list) return Fail(list.error());
  std::vector<T> out;
  for (const json& d : *list) {
    // A fresh T per entry, so a key missing from one entry cannot show the value of the entry
    // before. A null entry becomes a T with empty fields.
    T entry;
    if (auto st = readFields(d, fields, entry); !st) return Fail(st.error());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string EncodeLoginRequest(std::string_view org_code, std::string_view pin) {
  jsonrec::ObjectWriter w;
  w.Str("organization_id", org_code);
  w.Str("pin_code", pin);
  return w.Finish();
}

std::string EncodeAssetRequest(const AssetRequest& req) {
  return jsonrec::EncodeFields<AssetRequest>(req, kAssetFields);
}

Result<LoginResponse> DecodeLoginResponse(std::string_view body) {
  auto v = parse(body);
  if (!v) return Fail(v.error());
  if (auto st = expectObject(*v, "reply"); !st) return Fail(st.error());
  LoginResponse r;
  // Success does not mean that a token arrived: null, {} and a null "accessToken" all decode to an
  // empty AccessToken, which the caller has to test for.
  if (v->is_null()) return r;
  if (auto st = getString(*v, "accessToken", r.AccessToken); !st) return Fail(st.error());
  auto org = v->find("organisation");
  if (org != v->end()) {
    if (auto st = expectObject(*org, "field \"organisation\""); !st) return Fail(st.error());
    // T is spelled out because a plain array does not deduce to std::span<const Field<T>>.
    if (auto st = readFields<LoginOrganisation>(*org, kOrganisationFields, r.Organisation); !st) {
      return Fail(st.error());
    }
  }
  return r;
}

Result<std::vector<AssetCategory>> DecodeCategorySearch(std::string_view body) {
  return decodeDocs<AssetCategory>(body, kCategoryFields);
}

Result<std::vector<Manufacturer>> DecodeManufacturerList(std::string_view body) {
  return decodeDocs<Manufacturer>(body, kManufacturerFields);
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
    // One id per array element, empty ones included, so positions match the reply:
    // [{"_id":"a1"},null] gives {"a1", ""}.
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string DecodeErrorMessage(std::string_view body) {
  auto v = parse(body);
  if (!v || !v->is_object()) return {};
  std::string msg;
  // {"message":5} makes getString fail and gives ""; a missing message gives "" too, although
  // getString succeeds there.
  if (!getString(*v, "message", msg)) return {};
  return msg;
}

}  // namespace tarn::api
