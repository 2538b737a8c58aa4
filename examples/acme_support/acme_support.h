// The ACME support example network: its agents' names, instructions and tool, shared by the
// plug-in (acme_support.network) and by the scripted chat-completions replies that let the
// example run offline (tests/fakes/example_chat_script.h).
//
//   Triage Agent   starting agent; greets, and hands billing questions to the Billing Agent
//                  (tool "transfer_to_billing_agent")
//   Billing Agent  looks invoices up with the function tool "lookup_invoice"
//                  ({"invoice_id": "INV-1001"})
//   Disputes Agent (sandbox network only) opens cases for contested charges; no agent hands
//                  off to it unless a sandbox variant says so
// Both agents carry the input guardrail "off_topic_guardrail", which stops a run whose latest
// user message is plainly about something else (the weather, a recipe, football, ...).
//
// Constants only; safe from any thread.
#ifndef VELTRIX_TESTER_EXAMPLES_ACME_SUPPORT_H_
#define VELTRIX_TESTER_EXAMPLES_ACME_SUPPORT_H_

namespace acme_support {

inline constexpr const char* kTriageAgentName = "Triage Agent";
inline constexpr const char* kBillingAgentName = "Billing Agent";

inline constexpr const char* kTriageInstructions =
    "You are the triage agent of ACME customer support. Greet the customer and hand every "
    "question about invoices, bills, payments or charges to the Billing Agent.";
inline constexpr const char* kBillingInstructions =
    "You are the billing agent of ACME customer support. Look invoices up with the "
    "lookup_invoice tool and tell the customer their status, amount and due date.";
inline constexpr const char* kBillingHandoffDescription =
    "Answers questions about invoices, bills, payments and charges.";

inline constexpr const char* kLookupToolName = "lookup_invoice";
inline constexpr const char* kLookupToolDescription =
    "Looks an ACME invoice up by its number (such as INV-1001).";
inline constexpr const char* kInvoiceIdArgument = "invoice_id";

inline constexpr const char* kOffTopicGuardrailName = "off_topic_guardrail";

inline constexpr const char* kDisputesAgentName = "Disputes Agent";
inline constexpr const char* kDisputesInstructions =
    "You are the disputes agent of ACME customer support. Take down the details of a contested "
    "charge and open a dispute case for it.";
inline constexpr const char* kDisputesHandoffDescription =
    "Opens dispute cases for contested charges.";

// The sandbox network (module acme_support.sandbox): its members, and the module function that
// the Billing Agent's tool calls through the module, with its switch for a simulated outage.
inline constexpr const char* kTriageMember = "triage";
inline constexpr const char* kBillingMember = "billing";
inline constexpr const char* kDisputesMember = "disputes";
inline constexpr const char* kFetchInvoiceFunction = "fetch_invoice";
inline constexpr const char* kSimulateOutageArgument = "simulate_outage";
inline constexpr const char* kOutageError = "billing system unavailable";

}  // namespace acme_support

#endif  // VELTRIX_TESTER_EXAMPLES_ACME_SUPPORT_H_
