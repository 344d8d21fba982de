/*
 * Loads a whole file into memory during construction; an empty file counts as unreadable too,
 * since only a size above zero returns early.
 */
#include "TolvanStreamFile.h"

#include "BroxChannel.h"
#include "Globals.h"
#include "VruLog.h"

TolvanStreamFile::TolvanStreamFile(const std::string& path) : m_sPath(path) {
    BroxChannel::LoadBuffer(m_Data, path.c_str(), m_nSize, false);
    if (m_nSize > 0) return;
    if (g_pGlobals != nullptr && g_pGlobals->GetLog() != nullptr) {
        g_pGlobals->GetLog()->log(VruLog::V_WARNING, "Unable to open TolvanStreaming file '%s'\n", path.c_str());
    }
    Globals::brox_user_exit(2);
}
