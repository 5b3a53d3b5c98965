// Passkeys: adding one on the account page, and signing in with one on the sign-in page.
// The server speaks the browser's JSON forms of WebAuthn (parseCreationOptionsFromJSON,
// parseRequestOptionsFromJSON, credential.toJSON()); browsers without them get the same shapes
// from the small base64url coder below. Each post is JSON, answered {"redirect": path} or
// {"error": words}.
'use strict';
(function () {
  if (!window.PublicKeyCredential || !navigator.credentials) {
    document.querySelectorAll('[data-passkey-unsupported]').forEach(function (el) { el.hidden = false; });
    // The places of the sign-in block and the add form were kept for them (site.css): give
    // them back.
    document.querySelectorAll('[data-passkey-sign-in], [data-passkey-add]').forEach(function (el) { el.style.display = 'none'; });
    return;
  }

  function encode(buffer) {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function decode(text) {
    const base64 = text.replace(/-/g, '+').replace(/_/g, '/');
    const raw = atob(base64 + '='.repeat((4 - (base64.length % 4)) % 4));
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function descriptors(list) {
    return (list || []).map(function (d) { return Object.assign({}, d, { id: decode(d.id) }); });
  }

  function creationOptions(json) {
    if (typeof PublicKeyCredential.parseCreationOptionsFromJSON === 'function') {
      return PublicKeyCredential.parseCreationOptionsFromJSON(json);
    }
    return Object.assign({}, json, {
      challenge: decode(json.challenge),
      user: Object.assign({}, json.user, { id: decode(json.user.id) }),
      excludeCredentials: descriptors(json.excludeCredentials),
    });
  }

  function requestOptions(json) {
    if (typeof PublicKeyCredential.parseRequestOptionsFromJSON === 'function') {
      return PublicKeyCredential.parseRequestOptionsFromJSON(json);
    }
    return Object.assign({}, json, {
      challenge: decode(json.challenge),
      allowCredentials: descriptors(json.allowCredentials),
    });
  }

  function credentialJSON(credential) {
    if (typeof credential.toJSON === 'function') {
      try { return credential.toJSON(); } catch (e) { /* the coder below */ }
    }
    const r = credential.response;
    const response = { clientDataJSON: encode(r.clientDataJSON) };
    if (r.attestationObject) {
      response.attestationObject = encode(r.attestationObject);
      response.transports = typeof r.getTransports === 'function' ? r.getTransports() : [];
    } else {
      response.authenticatorData = encode(r.authenticatorData);
      response.signature = encode(r.signature);
      if (r.userHandle) response.userHandle = encode(r.userHandle);
    }
    return {
      id: credential.id,
      rawId: encode(credential.rawId),
      type: credential.type,
      authenticatorAttachment: credential.authenticatorAttachment || null,
      clientExtensionResults: credential.getClientExtensionResults ? credential.getClientExtensionResults() : {},
      response: response,
    };
  }

  async function post(url, body) {
    const answer = await fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body || {}),
    });
    let json = null;
    try { json = await answer.json(); } catch (e) { /* not JSON: the words below */ }
    if (!answer.ok || !json) {
      throw new Error((json && json.error) || 'Something went wrong. Please try again in a moment.');
    }
    return json;
  }

  function say(status, text, isError) {
    if (!status) return;
    status.textContent = text;
    status.classList.toggle('is-error', !!isError);
  }

  // What a refused or abandoned ceremony tells the member.
  function ceremonyMessage(error) {
    if (error && error.name === 'NotAllowedError') return 'The passkey request was cancelled or timed out.';
    if (error && error.name === 'InvalidStateError') return 'This device has a passkey for your account already.';
    return (error && error.message) || 'Something went wrong. Please try again.';
  }

  // The account page: "Add a passkey".
  const addForm = document.querySelector('[data-passkey-add]');
  if (addForm) {
    const status = addForm.parentElement.querySelector('[data-passkey-status]');
    addForm.hidden = false;
    addForm.addEventListener('submit', async function (event) {
      event.preventDefault();
      const button = addForm.querySelector('button');
      button.disabled = true;
      say(status, 'Follow your browser’s steps to make the passkey…');
      try {
        const options = await post('/account/passkeys/options');
        const credential = await navigator.credentials.create({ publicKey: creationOptions(options) });
        const body = credentialJSON(credential);
        body.name = addForm.elements.name.value;
        const done = await post('/account/passkeys', body);
        window.location.assign(done.redirect);
      } catch (error) {
        say(status, ceremonyMessage(error), true);
        button.disabled = false;
      }
    });
  }

  // The sign-in page: "Sign in with a passkey", and the passkeys the browser offers in the
  // user name field where it can (conditional mediation, where the block says
  // data-conditional). The block names the routes it uses: data-options gives the request
  // options, data-answer takes the response (so a second step of a sign-in can use it too).
  const signIn = document.querySelector('[data-passkey-sign-in]');
  if (signIn) {
    const optionsUrl = signIn.dataset.options || '/login/passkey/options';
    const answerUrl = signIn.dataset.answer || '/login/passkey';
    const status = signIn.querySelector('[data-passkey-status]');
    const button = signIn.querySelector('[data-passkey-button]');
    const nextField = document.querySelector('input[name="next"]');
    let pending = null;  // the AbortController of the conditional request

    async function signInWith(mediation) {
      const options = await post(optionsUrl);
      const request = { publicKey: requestOptions(options) };
      if (mediation === 'conditional') {
        pending = new AbortController();
        request.mediation = 'conditional';
        request.signal = pending.signal;
      }
      const credential = await navigator.credentials.get(request);
      if (!credential) return;
      const body = credentialJSON(credential);
      if (nextField && nextField.value) body.next = nextField.value;
      say(status, 'Signing you in…');
      const done = await post(answerUrl, body);
      window.location.assign(done.redirect);
    }

    signIn.hidden = false;
    button.addEventListener('click', async function () {
      if (pending) pending.abort();
      pending = null;
      button.disabled = true;
      say(status, 'Follow your browser’s steps to use your passkey…');
      try {
        await signInWith('modal');
      } catch (error) {
        say(status, ceremonyMessage(error), true);
      }
      button.disabled = false;
    });

    if ('conditional' in signIn.dataset && typeof PublicKeyCredential.isConditionalMediationAvailable === 'function') {
      PublicKeyCredential.isConditionalMediationAvailable().then(function (available) {
        if (!available) return;
        signInWith('conditional').catch(function (error) {
          // An abort is the button taking over; anything else is said.
          if (error && error.name !== 'AbortError') say(status, ceremonyMessage(error), true);
        });
      });
    }
  }
})();
