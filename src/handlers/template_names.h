#pragma once
// The template variable names: the contract with the page files of ui/ (README lists them).
// Include only where pages are filled (page_data.cpp).

#include <cstring>  // before ctemplate, whose header uses strlen undeclared

#include <ctemplate/template_string.h>

// The names the pages are filled with (kTpl_<name>, spelled as in the templates), hashed once
// at start-up: a name made at run time is hashed on every use and looked up in ctemplate's
// global name table under its lock.
#define TEMPLATE_NAME(name) \
  static const ctemplate::StaticTemplateString kTpl_##name = STS_INIT(kTpl_##name, #name)
TEMPLATE_NAME(AuthenticatedUser);
TEMPLATE_NAME(SignedIn);
TEMPLATE_NAME(SignedOut);
TEMPLATE_NAME(Account_ID);
TEMPLATE_NAME(Account_Username);
TEMPLATE_NAME(Account_Color);
TEMPLATE_NAME(Account_Firstname);
TEMPLATE_NAME(Account_Lastname);
TEMPLATE_NAME(Account_Email);
TEMPLATE_NAME(Account_Created);
TEMPLATE_NAME(Account_StripeID);
TEMPLATE_NAME(ClientSecret);
TEMPLATE_NAME(PaymentsOff);
TEMPLATE_NAME(NoClientSecret);
TEMPLATE_NAME(ActiveSubscription);
TEMPLATE_NAME(NoActiveSubscription);
TEMPLATE_NAME(FormErrors);
TEMPLATE_NAME(RejectedForm);
TEMPLATE_NAME(Flash);
TEMPLATE_NAME(Token);
TEMPLATE_NAME(EmailVerified);
TEMPLATE_NAME(EmailUnverified);
TEMPLATE_NAME(PendingEmail);
TEMPLATE_NAME(EmailPending);
TEMPLATE_NAME(SendLinkAgain);
TEMPLATE_NAME(SubscriptionStatus);
TEMPLATE_NAME(NoSubscription);
TEMPLATE_NAME(Subscription);
TEMPLATE_NAME(Plan);
TEMPLATE_NAME(RenewsOn);
TEMPLATE_NAME(EndsOn);
TEMPLATE_NAME(CancelAtPeriodEnd);
TEMPLATE_NAME(Prices);
TEMPLATE_NAME(Price_ID);
TEMPLATE_NAME(Price_Nickname);
TEMPLATE_NAME(Price_UnitAmount);
TEMPLATE_NAME(Price_Currency);
TEMPLATE_NAME(SignInsListed);
TEMPLATE_NAME(SignIns);
TEMPLATE_NAME(SignIn_ID);
TEMPLATE_NAME(SignIn_Browser);
TEMPLATE_NAME(SignIn_Address);
TEMPLATE_NAME(SignIn_Created);
TEMPLATE_NAME(SignIn_LastSeen);
TEMPLATE_NAME(SignIn_Current);
TEMPLATE_NAME(SignIn_Other);
TEMPLATE_NAME(SignIn_SecondFactor);
TEMPLATE_NAME(Title);
TEMPLATE_NAME(Heading);
TEMPLATE_NAME(Message);
TEMPLATE_NAME(Description);
TEMPLATE_NAME(SiteName);
TEMPLATE_NAME(PAGE);
TEMPLATE_NAME(Passkeys);
TEMPLATE_NAME(PasskeysListed);
TEMPLATE_NAME(PasskeySecondFactor);
TEMPLATE_NAME(PasskeysNotListed);
TEMPLATE_NAME(NoPasskeys);
TEMPLATE_NAME(Passkey_ID);
TEMPLATE_NAME(Passkey_Name);
TEMPLATE_NAME(Passkey_Created);
TEMPLATE_NAME(Passkey_LastUsed);
TEMPLATE_NAME(Passkey_NeverUsed);
TEMPLATE_NAME(Passkey_NameError);
TEMPLATE_NAME(Passkey_PasswordError);
TEMPLATE_NAME(SubscriptionState);
TEMPLATE_NAME(SubscriptionBadge);
TEMPLATE_NAME(SubscriptionTone);
TEMPLATE_NAME(SubscriptionHeadline);
TEMPLATE_NAME(SubscriptionAdvice);
TEMPLATE_NAME(OfferSubscribe);
TEMPLATE_NAME(OfferPortal);
TEMPLATE_NAME(PortalLabel);
TEMPLATE_NAME(PortalUrgent);
TEMPLATE_NAME(PortalCalm);
TEMPLATE_NAME(PaymentsNotice);
TEMPLATE_NAME(AlreadyMember);
#undef TEMPLATE_NAME
