/*
 * Builds the component view's rows from status component records and defines the version ordering
 * that picks which version a row shows. ComponentRows looks each record up in the catalogue and
 * drops the unknown ones. It keeps one entry per catalogue row, platform and language, in
 * first-arrival order. A later duplicate only lowers the kept version through CompareVersions,
 * which walks both versions part by part with TakePart and FractionDigits.
 */
#include "apps/notifier/tray/component_rows.hpp"

#include <algorithm>

#include "apps/notifier/common/debug_trace.hpp"
#include "apps/notifier/tray/component_catalogue.hpp"
#include "apps/notifier/tray/view_text.hpp"

namespace hya::notifier {

namespace {

// The digits of "0.<part>" that decide its value: the leading digits without
// trailing zeros. Two such fractions compare as their digit texts.
std::string_view FractionDigits(std::string_view part) {
  // Example: the part "0120x" stops at 'x' with end 4, then the trailing zero is dropped, giving
  // "012"; a part with no leading digit gives "".
  std::size_t end = 0;
  while (end < part.size() && part[end] >= '0' && part[end] <= '9') ++end;
  while (end > 0 && part[end - 1] == '0') --end;
  return part.substr(0, end);
}

// The part before the next dot; version is left after that dot (or empty).
std::string_view TakePart(std::string_view& version) {
  // Example: "1.2.3" gives "1" and leaves "2.3"; "7." gives "7" and leaves "", which ends the
  // comparison loop.
  auto dot = version.find('.');
  std::string_view part = version.substr(0, dot);
  version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  return part;
}

// The key that identifies a row, plus the row itself. Language is part of the key but not of
// ComponentRow, so two records that differ only in language give two rows that look alike.
struct StoredComponent {
  std::size_t catalogue_row;
  std::int64_t platform;
  std::int64_t language;
  ComponentRow row;
};

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  // Stops as soon as either side runs out of parts: "2.0" against "2" takes "2" from each, then b
  // is empty, so the result is 0.
  while (!a.empty() && !b.empty()) {
    int order = FractionDigits(TakePart(a)).compare(FractionDigits(TakePart(b)));
    if (order != 0) return order;
  }
  return 0;
}

std::string PlatformText(std::int64_t platform, const ResourceModule& module) {
  switch (platform) {
    case 1: return ViewString(module, 222);
    case 0x1701: return ViewString(module, 223);
    case 0x101: return ViewString(module, 224);
    case 0x2401: return ViewString(module, 225);
    default: return {};
  }
}

std::vector<ComponentRow> ComponentRows(const std::vector<ComponentRecord>& components,
                                        const ResourceModule& module) {
  std::vector<StoredComponent> stored;
  for (const auto& component : components) {
    auto index = FindCatalogueRow(component.component_class, component.type);
    if (!index) continue;
    const CatalogueRow& entry = ComponentCatalogue()[*index];
    // A linear search of the rows kept so far, so the work grows with the square of the record
    // count.
    auto same = std::find_if(stored.begin(), stored.end(), [&](const StoredComponent& s) {
      return s.catalogue_row == *index && s.platform == component.platform && s.language == component.language;
    });
    if (same == stored.end()) {
      // Name, platform text and group come from the first arrival; only the version can change
      // afterwards.
      ComponentRow row{ViewString(module, entry.name_string), PlatformText(component.platform, module),
                       component.version, ComponentGroupNumber(entry.group_string)};
      TRACE(kTraceDetail, kTraceTray, "Add Compo:[%s(%04x:%08x):%s:%d]", row.name, component.component_class,
            component.type, row.version, component.platform);
      stored.push_back({*index, component.platform, component.language, std::move(row)});
      continue;
    }
    TRACE(kTraceDetail, kTraceTray, "Duplicate Compo:[%s(%04x:%08x):%s<>%s:%d:%d]", same->row.name,
          component.component_class, component.type, same->row.version, component.version, component.platform,
          component.language);
    // The lower version wins: a kept "1.5" is replaced by an arriving "1.12", because "12"
    // compares below "5" as text.
    if (CompareVersions(component.version, same->row.version) < 0) same->row.version = component.version;
  }
  std::vector<ComponentRow> rows;
  rows.reserve(stored.size());
  for (auto& s : stored) rows.push_back(std::move(s.row));
  return rows;
}

}  // namespace hya::notifier
