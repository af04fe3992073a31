// The XML inputs besides config.xml, on arbitrary text: game data files, the
// animation-model and face-animation name lists, and waypoint files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "fuzz_support.h"
#include "world/faceani_registry.h"
#include "world/game_data_reader.h"
#include "world/mds_registry.h"
#include "world/waynet.h"
#include "world/xml_file.h"

// The first byte picks the target by its value modulo 4, and the rest is the file text; an empty
// input has neither and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The server refuses these before parsing (loadXmlFile), as must we here.
  if (findTooDeepLine(text) != 0) return 0;
  // Case 0 reads a game data file, 1 an animation-model list, 2 a face-animation list and 3 a
  // waypoint file; a first byte of 0x07 gives 7 % 4 = 3.
  switch (data[0] % 4) {
    case 0: {
      DataFile file;
      if (!file.parse(text)) return 0;
      std::vector<jvx::DaedalusNPC> npcs;
      std::vector<jvx::DaedalusItem> items;
      DataFile::AnimationLists anims;
      file.readNpcs(npcs);
      file.readItems(items);
      file.readAnims(anims);
      break;
    }
    case 1:
    case 2: {
      TiXmlDocument document;
      parseXmlText(document, text);
      if (document.Error()) return 0;
      // Cases 1 and 2 share one parse and are told apart again here.
      if (data[0] % 4 == 1) {
        MdsRegistry registry(&quietLogger());
        registry.useFixedSeed(1);
        if (registry.load(document)) registry.writeXml();
      } else {
        FaceAniRegistry registry(&quietLogger());
        registry.useFixedSeed(1);
        if (registry.load(document)) registry.writeXml();
      }
      break;
    }
    default: {
      // The waypoint loader takes a path, so the same bytes that passed the depth check go to a
      // scratch file.
      const std::string path = writeScratchFile("ways.xml", data + 1, size - 1);
      WayNet net(&quietLogger());
      if (net.load(path) && net.waypointCount() > 0) {
        // The waypoints nearest the origin and a far corner give two ends for the path search;
        // either may be null, which skips the search.
        Waypoint* from = net.findNearestWaypoint(net.currentWorld, zVEC3{0, 0, 0});
        Waypoint* to = net.findNearestWaypoint(net.currentWorld, zVEC3{1e5f, 0, -1e5f});
        std::vector<Waypoint*> way;
        if (from && to) net.findPath(net.currentWorld, from, to, way);
      }
      break;
    }
  }
  return 0;
}
