/*
 * Splits topics and filters into levels at each "/" and matches them level by level. compileRules
 * splits each filter once into a Rule. matches walks a Rule against a topic's Levels, and
 * checkList and matchString apply it to a list or to raw text.
 */
#include "net/mqtt/policy.hpp"

namespace hya::mqtt {

Levels SplitTopic(std::string_view topic) {
  Levels out;
  for (;;) {
    auto slash = topic.find('/');
    out.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    topic.remove_prefix(slash + 1);
  }
}

std::vector<Rule> compileRules(const std::vector<std::string>& filters) {
  std::vector<Rule> rules;
  rules.reserve(filters.size());
  for (const auto& f : filters) {
    Rule r;
    for (auto level : SplitTopic(f)) r.emplace_back(level);
    rules.push_back(std::move(r));
  }
  return rules;
}

bool matches(const Rule& filter, const Levels& topic) {
  for (std::size_t i = 0; i < filter.size(); ++i) {
    // A filter longer than the topic fails here, even at "#": for "a/#" against "a", i=1 stops
    // before "#" is seen.
    if (i >= topic.size()) return false;
    if (filter[i] == topic[i]) continue;
    if (filter[i] == "#") return true;
    if (filter[i] == "+") continue;
    return false;
  }
  return topic.size() == filter.size();
}

bool checkList(const Levels& topic, const std::vector<Rule>& rules) {
  for (const auto& r : rules)
    if (matches(r, topic)) return true;
  return false;
}

bool matchString(const Rule& filter, std::string_view topic) { return matches(filter, SplitTopic(topic)); }

}  // namespace hya::mqtt
