// The hidden top window and its one-second timer: clock changes reach it as
// WM_TIMECHANGE through a timerfd watched by the event loop, address changes
// are read from an rtnetlink socket on each tick.
#include "apps/hya/app.hpp"
#include "apps/hya/watch_rules.hpp"
#include "apps/hya/windows_error.hpp"

#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include "platform/windows_code.hpp"

#if HYA_GUI
#include "apps/hya/agent.xpm"
#endif

// The event loop's callback for the timerfd.
class CAgentFrame::ClockSource : public wxEventLoopSourceHandler {
 public:
  explicit ClockSource(CAgentFrame* frame) : m_frame(frame) {}
  void OnReadWaiting() override {
    if (m_frame->m_clock.TakeChange()) m_frame->MSWWindowProc(kWmTimeChange, 0, 0);
  }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override {}

 private:
  CAgentFrame* m_frame;
};

#if HYA_GUI
CAgentFrame::CAgentFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX),
#else
CAgentFrame::CAgentFrame(void*, const wxString&)
    :
#endif
      m_lastClockChange(HyaCore::SystemTickCount()),
      m_timer(this, kTimerId) {
#if HYA_GUI
  SetIcon(wxIcon(agent_xpm));
#endif
  Bind(wxEVT_TIMER, &CAgentFrame::OnTimer, this, kTimerId);
  if (std::uint32_t err = m_clock.Open()) {
    LogWindowsError(err, "timerfd_create()");
  } else {
    m_clockHandler = std::make_unique<ClockSource>(this);
    m_clockSource = wxEventLoopBase::AddSourceForFD(m_clock.fd(), m_clockHandler.get(), wxEVENT_SOURCE_INPUT);
  }
}

CAgentFrame::~CAgentFrame() {
  delete m_clockSource;  // removes the descriptor from the loop
  m_timer.Stop();
}

long CAgentFrame::MSWWindowProc(unsigned message, unsigned long, long) {
  if (message == kWmTimeChange) {
    std::uint32_t now = HyaCore::SystemTickCount();
    HYA_TRACE("Appl", "Received a WM_TIMECHANGE message.");
    hya::watch::ClockChangeGate gate(m_lastClockChange);
    if (gate.Accept(now)) {
      m_lastClockChange = now;
      if (auto* dom = HyaCore::RootDom()) dom->ConditionRaise("app.clockChange");
    }
  }
  return 0;
}

void CAgentFrame::OnTimer(wxTimerEvent&) {
  hya::watch::AddressTick(m_address, LogWindowsError, [] {
    HYA_TRACE("Appl", "NotifyAddrChange() says our network has changed.");
    if (auto* dom = HyaCore::RootDom()) dom->ConditionRaise("app.netAdaptersChanged");
  });
}
