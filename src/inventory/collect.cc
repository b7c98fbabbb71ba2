/*
 * Gathers one snapshot of the host by running the probes for its platform and sorting each outcome
 * into items or a failure reason. Packages and the kernel string are handled here for both
 * platforms, while the rest goes to the Windows script or the Linux readers. One probe failing
 * does not stop the others.
 */
#include "inventory/collect.h"

#include "hostinfo/hostinfo.h"
#include "metrics/software.h"

namespace tarn::inventory {
namespace {

// The name alone is the key, so a new version is a change to the same item rather than a new one.
// Empty vendor and date are left out.
Item packageItem(const metrics::SoftwareInfo& s) {
  Item it;
  it.Kind = "package";
  it.Key = s.Name;
  it.fields.emplace("package.name", s.Name);
  it.fields.emplace("package.version", s.Version);
  if (!s.Vendor.empty()) it.fields.emplace("tarn.package.vendor", s.Vendor);
  if (!s.InstallDate.empty()) it.fields.emplace("package.installed", s.InstallDate);
  return it;
}

// Files a result under exactly one of snapshot and failures.
void addKind(Collection& c, std::string_view kind, Result<std::vector<Item>> items) {
  if (items) {
    c.snapshot[std::string(kind)] = std::move(*items);
  } else {
    c.failures.insert_or_assign(std::string(kind), items.error());
  }
}

}  // namespace

Collection Collect(platform::Platform& os, const std::string& root, const CancelToken& cancel) {
  Collection c;
  const bool windows = os.Flavor() == platform::PathFlavor::kWindows;

  auto software = windows ? metrics::softwareWindows(os, 0, cancel) : metrics::softwareDpkg(root, 0);
  if (!software) {
    c.failures.insert_or_assign("package", software.error());
  } else if (software->empty()) {
    // An empty list is treated as a failure, which keeps the kind absent instead of present with
    // no items.
    c.failures.insert_or_assign("package", Error(errc::kNotFound, "no installed software listed"));
  } else {
    std::vector<Item> items;
    items.reserve(software->size());
    for (const metrics::SoftwareInfo& s : *software) items.push_back(packageItem(s));
    c.snapshot["package"] = std::move(items);
  }

  telemetry::HostFields host = hostinfo::Fields(os);
  if (auto k = host.find("os.kernel"); k != host.end()) {
    if (const std::string* s = k->second.As<std::string>(); s != nullptr && !s->empty()) {
      Item it;
      it.Kind = "kernel";
      it.Key = "kernel";
      it.fields.emplace("host.os.kernel", *s);
      c.snapshot["kernel"] = {std::move(it)};
    }
  }

  if (windows) {
    collectOS(os, cancel, c);
  } else {
    auto services = linuxServices(os, root, cancel);
    // Without systemd there are no services to speak of; that is not a failure.
    if (services || !services.error().Is(errc::kUnsupported)) addKind(c, "service", std::move(services));
    addKind(c, "user", linuxUsers(root));
    addKind(c, "port", linuxPorts(root));
  }
  // Read last, so a cancel during any of the probes above is noticed.
  c.cancelled = cancel.Cancelled();
  return c;
}

}  // namespace tarn::inventory
