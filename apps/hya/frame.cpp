// The hidden top window and its one-second timer. The clock and network
// watchers that the timer drives come with the system change watcher.
#include "apps/hya/app.hpp"

#if HYA_GUI
CAgentFrame::CAgentFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX),
#else
CAgentFrame::CAgentFrame(void*, const wxString&)
    :
#endif
      m_lastClockChange(HyaCore::SystemTickCount()),
      m_timer(this, kTimerId) {
  Bind(wxEVT_TIMER, &CAgentFrame::OnTimer, this, kTimerId);
}

CAgentFrame::~CAgentFrame() { m_timer.Stop(); }

void CAgentFrame::OnTimer(wxTimerEvent&) {}
