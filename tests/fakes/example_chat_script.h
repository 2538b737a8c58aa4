// Scripted model replies for the ACME support example network (examples/acme_support), so that
// the example runs local mode offline against a FakeChatService: the service answers the
// network's requests as a model would, deterministically, and every other request as the
// deterministic judge.
//
// A request is the Billing Agent's when it offers the tool "lookup_invoice" or its system
// message is the Billing Agent's instructions, the Triage Agent's when it offers
// "transfer_to_billing_agent" or its system message is the Triage Agent's instructions, and a
// judge's otherwise. Replies, by the last messages of the request:
//   Triage Agent   latest user message about billing (invoice, bill, payment, charge, refund,
//                  an invoice number, fatura, pagamento, cobrança) -> calls
//                  transfer_to_billing_agent (when it is offered; else says billing is
//                  unreachable); anything else -> kTriageGreeting
//   Billing Agent  last message answers a lookup_invoice call -> a sentence made from the
//                  tool's output ("Invoice INV-1001 is paid: 120.50 USD, due on 2025-01-31.");
//                  else an invoice number (INV-<digits>, any case) in the latest user message
//                  -> calls lookup_invoice with it in upper case; else kBillingAskForNumber
//   judge          FakeChatService::judge_answer
//
// Use:
//   FakeChatService service({.port = 8089});
//   service.set_handler(example_chat_handler());
// Pure functions; safe from any thread.
#ifndef VELTRIX_TESTER_TESTS_FAKES_EXAMPLE_CHAT_SCRIPT_H_
#define VELTRIX_TESTER_TESTS_FAKES_EXAMPLE_CHAT_SCRIPT_H_

#include "fakes/fake_chat_service.h"

namespace veltrix_tester::testing {

inline constexpr const char* kTriageGreeting =
    "Hello! I am the ACME support assistant. I can help with invoices, payments and charges. "
    "How can I help you?";
inline constexpr const char* kTriageBillingUnreachable =
    "I am sorry, the billing team cannot be reached right now.";
inline constexpr const char* kBillingAskForNumber =
    "Please tell me your invoice number (for example INV-1001) and I will look it up.";

// The scripted reply to one request.
ChatReply example_chat_reply(const RecordedRequest& request);

// example_chat_reply as a FakeChatService handler.
FakeChatService::Handler example_chat_handler();

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_FAKES_EXAMPLE_CHAT_SCRIPT_H_
