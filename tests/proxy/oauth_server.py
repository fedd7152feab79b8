#!/usr/bin/python3
"""A small OAuth 2.0 authorization server for the tests, on 127.0.0.1.

    oauth_server.py PORT CLIENT_ID USER EMAIL

/authorize   consents at once: redirects to the client's redirect URI with a code and the state (or with
             error=access_denied while consent is set to deny).
/token       authorization_code (client id, redirect URI and the PKCE S256 check) and refresh_token grants;
             a client id other than CLIENT_ID gets invalid_client, a refused grant invalid_grant.
/revoke      RFC 7009: forgets a refresh token and the access tokens given with it.
/introspect  RFC 7662, as Dovecot's oauth2 password database asks it: {"active": true, "username": USER}.
/control/... what the test changes: expires_in of new access tokens, rotation of refresh tokens, whether a
             refresh token is given, consent, expiry of every access token; /control/stats counts the grants,
             /control/tokens lists every token given.
"""

import base64
import hashlib
import json
import secrets
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, CLIENT_ID, USER, EMAIL = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

lock = threading.Lock()
codes = {}  # code -> (redirect_uri, challenge)
refresh_tokens = set()
access_tokens = {}  # token -> refresh token it came with
issued = []  # every token given, for the test's search of the files it leaves
settings = {"expires_in": 3600, "rotate": False, "give_refresh": True, "consent": True}
stats = {"code_grants": 0, "refresh_grants": 0, "refused_refresh": 0, "introspections": 0, "active": 0}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def id_token():
    # Unsigned: the client reads only the name from it.
    header = b64url(json.dumps({"alg": "none"}).encode())
    claims = b64url(json.dumps({"email": EMAIL, "sub": USER}).encode())
    return header + "." + claims + "."


def new_token(prefix):
    token = prefix + secrets.token_urlsafe(24)
    issued.append(token)
    return token


def new_access(refresh):
    token = new_token("at-")
    access_tokens[token] = refresh
    return token


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def form(self):
        length = int(self.headers.get("Content-Length", "0"))
        return {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(length).decode()).items()}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/authorize":
            redirect = query.get("redirect_uri", "")
            if (query.get("response_type") != "code" or query.get("code_challenge_method") != "S256"
                    or not redirect.startswith("http://127.0.0.1:")):
                return self.answer(400, "bad authorization request", "text/plain")
            params = {"state": query.get("state", "")}
            with lock:
                if settings["consent"]:
                    code = "code-" + secrets.token_urlsafe(16)
                    codes[code] = (redirect, query.get("code_challenge", ""))
                    params["code"] = code
                else:
                    params["error"] = "access_denied"
            return self.answer(302, "", "text/plain", [("Location", redirect + "?" + urllib.parse.urlencode(params))])
        if url.path == "/control/stats":
            with lock:
                return self.answer(200, dict(stats))
        if url.path == "/control/tokens":
            with lock:
                return self.answer(200, list(issued))
        self.answer(404, "not found", "text/plain")

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        form = self.form()
        with lock:
            if path == "/token":
                return self.token(form)
            if path == "/revoke":
                refresh = form.get("token", "")
                refresh_tokens.discard(refresh)
                for token in [t for t, r in access_tokens.items() if r == refresh]:
                    del access_tokens[token]
                return self.answer(200, {})
            if path == "/introspect":
                stats["introspections"] += 1
                if form.get("token") in access_tokens:
                    stats["active"] += 1
                    return self.answer(200, {"active": True, "username": USER})
                return self.answer(200, {"active": False})
            if path == "/control/set":
                for name, value in form.items():
                    settings[name] = int(value) if name == "expires_in" else value == "1"
                return self.answer(200, {})
            if path == "/control/expire-access":
                access_tokens.clear()
                return self.answer(200, {})
        self.answer(404, "not found", "text/plain")

    # REQUIRES: lock held.
    def token(self, form):
        if form.get("client_id") != CLIENT_ID:
            return self.answer(401, {"error": "invalid_client", "error_description": "unknown client"})
        grant = form.get("grant_type")
        if grant == "authorization_code":
            redirect, challenge = codes.pop(form.get("code", ""), (None, None))
            verifier = form.get("code_verifier", "")
            if (redirect is None or redirect != form.get("redirect_uri")
                    or b64url(hashlib.sha256(verifier.encode()).digest()) != challenge):
                return self.answer(400, {"error": "invalid_grant", "error_description": "code or verifier wrong"})
            stats["code_grants"] += 1
            refresh = new_token("rt-")
            refresh_tokens.add(refresh)
            answer = {"access_token": new_access(refresh), "token_type": "Bearer",
                      "expires_in": settings["expires_in"], "id_token": id_token()}
            if settings["give_refresh"]:
                answer["refresh_token"] = refresh
            return self.answer(200, answer)
        if grant == "refresh_token":
            refresh = form.get("refresh_token", "")
            if refresh not in refresh_tokens:
                stats["refused_refresh"] += 1
                return self.answer(400, {"error": "invalid_grant", "error_description": "token revoked"})
            stats["refresh_grants"] += 1
            answer = {"access_token": new_access(refresh), "token_type": "Bearer",
                      "expires_in": settings["expires_in"]}
            if settings["rotate"]:
                refresh_tokens.discard(refresh)
                rotated = new_token("rt-")
                refresh_tokens.add(rotated)
                for token, owner in list(access_tokens.items()):
                    if owner == refresh:
                        access_tokens[token] = rotated
                answer["refresh_token"] = rotated
            return self.answer(200, answer)
        return self.answer(400, {"error": "unsupported_grant_type"})


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
