/*
 * Maps numeric message ids to their English texts through one constant table and a linear lookup.
 * The templates FormatMsg and RaiseMsg in the header fetch a text here and pass it to snprintf as
 * the format string, so each text is also a contract on the arguments its callers supply. The
 * table is constant and never changes at run time, so lookups from several threads need no lock.
 */
#include "kelpo_Msg.h"

#include <cstddef>

namespace kelpo {

namespace {
struct MsgEntry {
    int id;
    // A string literal, so the pointer handed out by the lookup stays valid for the whole run and
    // is not to be freed.
    const char* text;
};

// Placeholders must agree in number, order and type with the arguments at every call, since
// snprintf reads them unchecked: 65174 with the int 5 gives "Max redirects exceeded ! Max. 5".
// Called without arguments, Format returns the text as it stands, with any %s still in it.
const MsgEntry kMessages[] = {
    {65136, "Error on article delete !\r\n%s"},
    {65137, "Error on enclosure delete !\r\n%s"},
    {65138, "Invalid size !"},
    {65139, "Filesize mismatch !"},
    {65140, "OPML import failed !\r\n%s\r\n\r\n%s"},
    {65141, "OPML file has invalid rootnode"},
    {65142, "OPML file has no body tag"},
    {65143, "OPML file download was aborted !"},
    {65144, "Feed size (%d bytes) too large. Quata size %d bytes"},
    {65145, "Enclosure rename failed ! Error  code : %d"},
    {65146, "Configuration file not loaded !"},
    {65147, "Can't create directory !\r\n\r\n%s"},
    {65148, "Registry keys not defined !"},
    {65149, "(no title)"},
    {65152, "No active connection"},
    {65153, "Article not bound with feed"},
    {65154, "Folder not found !"},
    {65155, "Folder is unassigned"},
    {65156, "Folder has no name"},
    {65157, "Failed to save folder"},
    {65158, "Can't read configuration file ->\r\n%s"},
    {65159, "Can't perform this operation ! Managment class is missing"},
    {65160, "Group item inpropertly defined"},
    {65161, "Error in grouping function ! \r\n\r\n%s"},
    {65162, "setCustomVariable: %s is empty!"},
    {65163, "Custom variable not found !"},
    {65164, "Parent class is missing or invalid id !"},
    {65165, "Can't perform operation, query open ?"},
    {65166, "Connection class is not valid"},
    {65167, "Error on feed delete! \r\n%s"},
    {65168, "Enclosure download failed !"},
    {65169, "Article index out of bounds"},
    {65170, "Link index out of bound"},
    {65171, "Invalid item index"},
    {65172, "Item not found !"},
    {65173, "Invalid URL !"},
    {65174, "Max redirects exceeded ! Max. %d"},
    {65175, "Feed (%d) not found"},
    {65176, "Incorrect date"},
    {65177, "Invalid update interval"},
    {65178, "Filter inpropertly defined"},
    {65179, "Invalid SQL operator for blob"},
    {65180, "Filter has invalid item count for this operator"},
    {65181, "Filter not assigned"},
    {65182, "Filter class not found"},
    {65183, "Datetime value was empty  !"},
    {65184, "Invalid thread count ! Valid 1-16"},
    {65185, "Database file \"%s\" not found"},
    {65186, "All threads must finish their job first"},
    {65187, "Incorrect namespace (%s)"},
    {65188, "Namespace is missing"},
    {65189, "Feed (%s) is already in database "},
    {65190, "Can't rename feed (empty title)"},
    {65191, "Fetch operation was aborted"},
    {65192, "Unsupported feed format: URL %s (resp content-type %s)"},
    {65193, "No RSS URLs found !\r\n%s"},
    {65194, "Can't add/update feed."},
    {65195, "Feed index out of bounds !"},
    {65196, "Separator field can have max 5 chars !"},
    {65197, "Enclosure index out of bounds"},
    {65198, "Enclosure insert/update failed ! "},
    {65199, "Enclosure url length >512"},
    {65208, "Operation was terminated !"},
    {65209, "Invalid proxy server !"},
    {65210, "Invalid sync file   !"},
    {65211, "Invalid file header !"},
    {65212, "Syncronization file not found !"},
    {65213, "Archive feed not found !"},
    {65214, "Incorrect value !"},
    {65215, "Thread index out of bounds !"},
};
}  // namespace

const char* kelpoMsgText(int id) {
    // The ids have gaps, so an id can't be turned into an index by subtraction: 65152 minus 65136
    // is 16, yet that entry sits at index 14. Were an id listed twice, the first entry would win.
    for (const auto& m : kMessages)
        if (m.id == id) return m.text;
    // Not null, because Format builds a std::string from the result or passes it to snprintf; both
    // then yield an empty string.
    return "";
}

}  // namespace kelpo
