// Inventory items: what is installed and exposed on the host, one item per package, service,
// user, listening port and the kernel, each with the exact document fields it carries. A
// Snapshot maps each kind to its items; a kind whose collection failed is absent from it, which
// is not the same as present and empty. Plain values; thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "telemetry/doc.h"

namespace tarn::inventory {

using FieldValue = std::variant<std::string, int64_t, bool>;
// Field name -> value, in ascending byte order of the names.
using Fields = std::map<std::string, FieldValue, std::less<>>;

struct Item {
  std::string Kind;
  std::string Key;
  Fields fields;
};

using Snapshot = std::map<std::string, std::vector<Item>, std::less<>>;

// One row of the kind table: how changes of a kind are described.
struct KindRow {
  std::string_view kind;
  std::string_view category;
  std::string_view added, removed, changed;
  std::string_view addType, removeType;
};

// The kinds, in the order they are visited.
inline constexpr std::array<KindRow, 5> kKinds = {{
    {"package", "package", "package-installed", "package-removed", "package-updated",
     "installation", "deletion"},
    {"service", "configuration", "service-added", "service-removed", "service-changed",
     "creation", "deletion"},
    {"user", "iam", "user-added", "user-removed", "user-changed", "creation", "deletion"},
    {"port", "network", "port-opened", "port-closed", "port-changed", "creation", "deletion"},
    {"kernel", "host", "kernel-installed", "kernel-removed", "kernel-changed", "change",
     "change"},
}};

// The first 16 lower-case hex digits of the SHA-256 of "name=value;" over the fields in name
// order (texts as they are, integers in decimal, booleans as true/false). Kind and key do not
// enter it. Stored state files depend on this exact text.
std::string fingerprint(const Item& item);

// A listening port: key "<protocol>/<address>:<port>/<process name>"; "process.name" only when
// known, "process.pid" only when above 0.
Item portItem(std::string_view protocol, std::string_view address, int64_t port,
              std::string_view processName, int64_t pid);

// The fields as compact JSON, keys sorted; and back. decodeFields fails with kInvalidArgument on
// anything but an object of strings, integers and booleans.
std::string encodeFields(const Fields& fields);
Result<Fields> decodeFields(std::string_view text);

// The document value of a field.
telemetry::Value toValue(const FieldValue& v);

}  // namespace tarn::inventory
