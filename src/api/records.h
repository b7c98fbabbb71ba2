// The JSON records of the vendor's asset-management REST API and their exact wire forms. Decoding
// follows one rule throughout: unknown keys are ignored, a missing or null key leaves the field
// empty, and a key holding a value of the wrong type fails the whole decoding. Decoding errors
// carry errc::kInvalidArgument and never quote the body, which may hold a secret. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::api {

// The organisation of a login reply ("organisation").
struct LoginOrganisation {
  std::string ID;    // "_id"
  std::string Name;  // "name"
  std::string Code;  // "code", read but not used
  friend bool operator==(const LoginOrganisation&, const LoginOrganisation&) = default;
};

// The body of a successful login.
struct LoginResponse {
  std::string AccessToken;  // "accessToken": the bearer token for every later request
  LoginOrganisation Organisation;
  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

// One entry of a category search.
struct AssetCategory {
  std::string ID;                   // "_id"
  std::string Name;                 // "name", not used
  std::string Key;                  // "key", not used
  std::vector<std::string> Parent;  // "parent": only the first is used
  friend bool operator==(const AssetCategory&, const AssetCategory&) = default;
};

// One entry of the manufacturer list.
struct Manufacturer {
  std::string ID;    // "_id"
  std::string Text;  // "text": the name as the catalogue spells it
  friend bool operator==(const Manufacturer&, const Manufacturer&) = default;
};

// One asset to create. Description, Serial, Category, SubCategory and Manufacturer are left out
// of the written object when empty; the other three are always written.
struct AssetRequest {
  std::string Name;
  std::string Description;
  std::string Serial;
  std::string LifeCycleStage;
  std::string Organisation;  // organisation identifier
  std::string Category;      // category identifier
  std::string SubCategory;   // category identifier
  std::string Manufacturer;  // manufacturer identifier
};

// {"organization_id":<code>,"pin_code":<pin>}: exactly these two members, in this order.
std::string EncodeLoginRequest(std::string_view org_code, std::string_view pin);

// The asset object, keys in the order "name", "description", "serial", "lifeCycleStage",
// "organisation", "category", "subCategory", "manufacturer".
std::string EncodeAssetRequest(const AssetRequest& req);

Result<LoginResponse> DecodeLoginResponse(std::string_view body);
// The "docs" list of a category search or of the manufacturer list; a missing "docs" reads as an
// empty list.
Result<std::vector<AssetCategory>> DecodeCategorySearch(std::string_view body);
Result<std::vector<Manufacturer>> DecodeManufacturerList(std::string_view body);
// The "_id" of every element of an asset-creation reply (a JSON array of objects).
Result<std::vector<std::string>> DecodeAssetsCreated(std::string_view body);
// The string member "message" of an error reply; "" when the body is not JSON, not an object or
// has no such string member. Never fails.
std::string DecodeErrorMessage(std::string_view body);

}  // namespace tarn::api
