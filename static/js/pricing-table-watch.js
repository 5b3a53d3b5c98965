// The pricing table comes from the payment service's script. When that script is blocked or
// the table's ids are wrong, nothing shows: after 10 seconds without a drawn table the page
// says the plans cannot be shown and offers to try again.
(function () {
  "use strict";
  var waitMs = 10000;
  var card = document.querySelector("[data-pricing-table]");
  if (!card) return;
  var table = card.querySelector("stripe-pricing-table");
  var failed = card.querySelector("[data-pricing-failed]");
  if (!table || !failed) return;

  // Drawn: the element is defined and holds a frame of some height.
  function drawn() {
    if (!window.customElements || !window.customElements.get("stripe-pricing-table")) return false;
    var root = table.shadowRoot || table;
    var frame = root.querySelector("iframe");
    return !!frame && frame.getBoundingClientRect().height > 40;
  }

  window.setTimeout(function () {
    if (drawn()) return;
    table.hidden = true;
    card.classList.add("pricing-failed");
    failed.hidden = false;
  }, waitMs);
})();
