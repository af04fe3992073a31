/*
 * Reads one game data file into plain records. DataFile holds the parsed TiXmlDocument, so load or
 * parse must come first. Each of readNpcs, readItems and readAnims walks its own group under
 * <data>, appends a record to the caller's container only once all of that record's fields were
 * read, and stops at the first problem. That problem is kept as a message for errorText. Records
 * appended before the failing one stay in the container.
 */
#include "world/game_data_reader.h"

#include "world/xml_file.h"
#include "world/xml_numbers.h"

namespace {

const char* kRootMissing = "Root element didn't exist!\nMissing syntax: <data>...</data>\n";

// The text of an element's first child node; null when that is not text.
const char* textOf(const TiXmlElement* e) { return e ? e->GetText() : nullptr; }

const char* childText(const TiXmlElement* parent, const char* name) {
  return textOf(parent->FirstChildElement(name));
}

bool readInt(const TiXmlElement* parent, const char* name, int32_t& out) {
  return xmlnum::leadingInt(childText(parent, name), out);
}

// A missing element, or one whose content is not text (such as <instance/>), leaves out unchanged
// and gives false.
bool readText(const TiXmlElement* parent, const char* name, std::string& out) {
  const char* t = childText(parent, name);
  if (!t) return false;
  out = t;
  return true;
}

// When the element is absent, out keeps the value it had, which for a fresh record is empty.
void readOptionalText(const TiXmlElement* parent, const char* name, std::string& out) {
  if (const char* t = childText(parent, name)) out = t;
}

// For example, notSet("npc", "index") gives "npc -> element: 'index' isn't set or is invalid\n".
std::string notSet(const char* group, const char* element) {
  return std::string(group) + " -> element: '" + element + "' isn't set or is invalid\n";
}

// For example, groupMissing("npc", "visual") names the group and prints the nesting
// <npc><visual>...</visual></npc> as the missing syntax.
std::string groupMissing(const char* owner, const char* group) {
  return std::string(owner) + " -> element: '" + group + "' doesn't exists!\nMissing syntax: <" + owner + "><" +
         group + ">...</" + group + "></" + owner + ">\n";
}

}  // namespace

// Cleared first so that a message from an earlier failure cannot outlive this load.
bool DataFile::load(const std::string& path) {
  error_.clear();
  return loadXmlFile(document_, path, error_);
}

bool DataFile::parse(const std::string& text) {
  error_.clear();
  document_.Clear();
  // findTooDeepLine gives 0 when the nesting is within kMaxXmlDepth, so only a non-zero line
  // number fails, and it fails before the text reaches the XML parser.
  if (const int line = findTooDeepLine(text))
    return fail("Elements are nested deeper than " + std::to_string(kMaxXmlDepth) + " levels (Line: " +
                std::to_string(line) + ")");
  parseXmlText(document_, text);
  // A parse error leaves error_ empty, so errorText reports the library's own description.
  return !document_.Error();
}

bool DataFile::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

const char* DataFile::errorText() const {
  return error_.empty() ? document_.ErrorDesc() : error_.c_str();
}

bool DataFile::readNpcs(std::vector<jvx::DaedalusNPC>& out) {
  const TiXmlElement* root = document_.FirstChildElement("data");
  if (!root) return fail(kRootMissing);
  const TiXmlElement* npcs = root->FirstChildElement("npcs");
  if (!npcs) return fail("NPCs element didn't exist!\nMissing syntax: <data><npcs>...</npcs></data>\n");

  // Only <npc> children are visited; elements with other names under <npcs> are skipped without a
  // message.
  for (const TiXmlElement* e = npcs->FirstChildElement("npc"); e; e = e->NextSiblingElement("npc")) {
    jvx::DaedalusNPC npc;
    // The fields are checked in this order, so the first missing one names the error and the rest
    // go unchecked.
    if (!readText(e, "instance", npc.name)) return fail(notSet("npc", "instance"));
    if (!readInt(e, "index", npc.index)) return fail(notSet("npc", "index"));
    if (!readInt(e, "max-health", npc.max_health)) return fail(notSet("npc", "max-health"));
    if (!readInt(e, "max-mana", npc.max_mana)) return fail(notSet("npc", "max-mana"));
    if (!readInt(e, "strength", npc.strength)) return fail(notSet("npc", "strength"));
    if (!readInt(e, "dexterity", npc.dexterity)) return fail(notSet("npc", "dexterity"));
    if (!readInt(e, "magic-level", npc.magic_level)) return fail(notSet("npc", "magic-level"));
    if (!readText(e, "mds", npc.mds)) return fail(notSet("npc", "mds"));

    const TiXmlElement* visual = e->FirstChildElement("visual");
    if (!visual) return fail(groupMissing("npc", "visual"));
    readOptionalText(visual, "body_model", npc.body_model);
    readOptionalText(visual, "head_model", npc.head_model);
    // The model names may be absent, but both texture numbers are required.
    if (!readInt(visual, "body_tex", npc.body_tex)) return fail(notSet("visual", "body_tex"));
    if (!readInt(visual, "head_tex", npc.head_tex)) return fail(notSet("visual", "head_tex"));

    const TiXmlElement* skills = e->FirstChildElement("skill-weapon");
    if (!skills) return fail(groupMissing("npc", "skill-weapon"));
    static const char* const kSkills[4] = {"one-hand", "two-hand", "bow", "crossbow"};
    // kSkills follows the order of skill_weapon: one-hand, two-hand, bow, crossbow.
    for (size_t i = 0; i < 4; ++i) {
      if (!xmlnum::leadingByte(childText(skills, kSkills[i]), npc.skill_weapon[i]))
        return fail(notSet("skill-weapon", kSkills[i]));
    }
    // Pushed only after every check passed, so a failing record never appears in out.
    out.push_back(std::move(npc));
  }
  return true;
}

bool DataFile::readItems(std::vector<jvx::DaedalusItem>& out) {
  const TiXmlElement* root = document_.FirstChildElement("data");
  if (!root) return fail(kRootMissing);
  const TiXmlElement* items = root->FirstChildElement("items");
  if (!items) return fail("Items element didn't exist!\nMissing syntax: <data><items>...</items></data>\n");

  for (const TiXmlElement* e = items->FirstChildElement("item"); e; e = e->NextSiblingElement("item")) {
    jvx::DaedalusItem item;
    if (!readText(e, "instance", item.name)) return fail(notSet("item", "instance"));
    if (!readInt(e, "index", item.index)) return fail(notSet("item", "index"));
    if (!readInt(e, "mainflag", item.mainflag)) return fail(notSet("item", "mainflag"));
    if (!readInt(e, "flags", item.flags)) return fail(notSet("item", "flags"));
    readOptionalText(e, "visual", item.visual);
    if (!readInt(e, "wear", item.wear)) return fail(notSet("item", "wear"));
    if (!readInt(e, "range", item.range)) return fail(notSet("item", "range"));
    if (!readInt(e, "damage-total", item.damage_total)) return fail(notSet("item", "damage-total"));
    if (!readInt(e, "damage-types", item.damage_types)) return fail(notSet("item", "damage-types"));
    if (!readInt(e, "value", item.value)) return fail(notSet("item", "value"));
    if (!readInt(e, "spell", item.spell)) return fail(notSet("item", "spell"));
    readOptionalText(e, "scemename", item.scemename);
    if (!readInt(e, "mag_circle", item.mag_circle)) return fail(notSet("item", "mag_circle"));

    const TiXmlElement* protections = e->FirstChildElement("protections");
    if (!protections) return fail(groupMissing("item", "protections"));
    // A repeated type overwrites the earlier value, and types that are not listed stay 0. With
    // eight slots, types 0 to 7 are accepted and type 8 is refused.
    for (const TiXmlElement* p = protections->FirstChildElement("protection"); p;
         p = p->NextSiblingElement("protection")) {
      int32_t type = 0;
      // A type without a slot is refused rather than written out of bounds.
      if (!xmlnum::leadingInt(p->Attribute("type"), type) || type < 0 ||
          type >= static_cast<int32_t>(item.protection.size()))
        return fail("protections -> attribute: 'protection.type' isn't set or is invalid\n");
      if (!xmlnum::leadingInt(textOf(p), item.protection[static_cast<size_t>(type)]))
        return fail(notSet("protections", "protection"));
    }

    const TiXmlElement* conditions = e->FirstChildElement("conditions");
    if (!conditions) return fail(groupMissing("item", "conditions"));
    // slot counts the <condition> elements in order: the first three fill cond_atr and cond_value,
    // a fourth fails, and unused slots stay 0.
    size_t slot = 0;
    for (const TiXmlElement* c = conditions->FirstChildElement("condition"); c;
         c = c->NextSiblingElement("condition"), ++slot) {
      // More conditions than slots are refused rather than written out of bounds.
      if (slot >= item.cond_atr.size()) return fail(notSet("conditions", "condition"));
      if (!xmlnum::leadingInt(c->Attribute("attribute"), item.cond_atr[slot]))
        return fail("conditions -> attribute: 'condition.attribute' isn't set or is invalid\n");
      if (!xmlnum::leadingInt(textOf(c), item.cond_value[slot])) return fail(notSet("conditions", "condition"));
    }
    out.push_back(std::move(item));
  }
  return true;
}

bool DataFile::readAnims(AnimationLists& out) {
  const TiXmlElement* root = document_.FirstChildElement("data");
  if (!root) return fail(kRootMissing);
  const TiXmlElement* anims = root->FirstChildElement("anims");
  if (!anims) return fail("Anims element didn't exist!\nMissing syntax: <data><anims>...</anims></data>\n");

  for (const TiXmlElement* m = anims->FirstChildElement("mds"); m; m = m->NextSiblingElement("mds")) {
    const char* model = m->Attribute("name");
    if (!model) return fail("mds \"name\" attribute didn't exist!\nMissing syntax: <mds name=\"...\"></mds>\n");
    std::vector<std::string> names;
    for (const TiXmlElement* a = m->FirstChildElement("ani"); a; a = a->NextSiblingElement("ani")) {
      const char* t = textOf(a);
      // An <ani> without text content fails the whole read.
      if (!t) return fail(notSet("mds", "ani"));
      names.emplace_back(t);
    }
    // emplace leaves an existing entry alone, but a second <mds> of the same name has already been
    // read and checked, so a bad <ani> inside it still fails.
    out.emplace(model, std::move(names));
  }
  return true;
}
