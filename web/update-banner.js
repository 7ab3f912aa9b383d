(function () {
  "use strict";
  if (window.__orvaneDesktopUpdaterStarted) return;
  window.__orvaneDesktopUpdaterStarted = true;

  var STYLE_ID = "orvane-desktop-update-style";
  var BANNER_ID = "orvane-desktop-update-banner";
  var CACHE_KEY = "orvane-desktop-update-meta";
  var FIRST_CHECK_DELAY_MS = 1400;
  var PROGRESS_EVENT = "orvane-update-progress";

  function isAppPage() {
    var path = window.location.pathname || "";
    if (path === "/login" || path === "/landing" || path.indexOf("/desktop") === 0) return false;
    return !!document.getElementById("app-sidebar");
  }

  function bridgeInvoke() {
    var d = window.desktop;
    return d && typeof d.invoke === "function" ? d.invoke.bind(d) : null;
  }

  function eventListen() {
    var api = window.__TAVRIX__;
    var ev = api && api.event;
    return ev && typeof ev.listen === "function" ? ev.listen.bind(ev) : null;
  }

  function readCache() {
    try {
      var raw = window.sessionStorage.getItem(CACHE_KEY);
      if (!raw) return null;
      var info = JSON.parse(raw);
      return info && typeof info.version === "string" && info.version ? info : null;
    } catch (e) {
      return null;
    }
  }

  function writeCache(info) {
    try {
      window.sessionStorage.setItem(CACHE_KEY, JSON.stringify(info));
    } catch (e) {}
  }

  function clearCache() {
    try {
      window.sessionStorage.removeItem(CACHE_KEY);
    } catch (e) {}
  }

  var CSS =
    "#" + BANNER_ID + "{position:fixed;left:50%;transform:translateX(-50%);" +
    "top:calc(var(--desktop-titlebar-h, 0px) + 28px);z-index:2147483000;" +
    "width:min(500px, calc(100vw - 48px));min-height:58px;box-sizing:border-box;" +
    "display:flex;align-items:center;gap:18px;padding:7px 7px 7px 18px;" +
    "border:1px solid var(--border2, rgba(15,23,42,.14));border-radius:16px;" +
    "background:var(--surface, #fff);color:var(--text, #0d1b2a);" +
    "box-shadow:var(--sh3, 0 18px 46px rgba(15,23,42,.18));" +
    "font-family:var(--font, \"Segoe UI\", system-ui, sans-serif);" +
    "animation:orvaneUpdateIn .24s ease-out;}" +
    "@keyframes orvaneUpdateIn{from{opacity:0;transform:translateX(-50%) translateY(-10px);}" +
    "to{opacity:1;transform:translateX(-50%) translateY(0);}}" +
    "#" + BANNER_ID + " .orvane-update-copy{flex:1 1 auto;min-width:0;display:flex;flex-direction:column;" +
    "font-size:14px;font-weight:700;line-height:1.35;}" +
    "#" + BANNER_ID + " .orvane-update-sub{font-size:11px;font-weight:500;color:var(--text3, #7a92a8);margin-top:2px;}" +
    "#" + BANNER_ID + " .orvane-update-sub:empty{display:none;}" +
    "#" + BANNER_ID + " .orvane-update-action{position:relative;overflow:hidden;flex:0 0 auto;" +
    "min-width:126px;height:42px;padding:0 20px;border:0;border-radius:13px;" +
    "background:var(--accent, #2563eb);color:#fff;font-size:14px;font-weight:700;font-family:inherit;" +
    "cursor:pointer;transition:background .16s, opacity .16s;}" +
    "#" + BANNER_ID + " .orvane-update-action:hover:not(:disabled){background:var(--accent-h, #1d53d4);}" +
    "#" + BANNER_ID + " .orvane-update-action:disabled{cursor:wait;opacity:.9;}" +
    "#" + BANNER_ID + " .orvane-update-action-label{position:relative;z-index:1;}" +
    "#" + BANNER_ID + " .orvane-update-action.is-progress{background:var(--accent-s2, rgba(37,99,235,.18));" +
    "color:var(--text, #0d1b2a);}" +
    "#" + BANNER_ID + " .orvane-update-action.is-progress::before{content:\"\";position:absolute;left:0;top:0;bottom:0;" +
    "width:var(--orvane-update-progress, 0%);background:var(--accent, #2563eb);transition:width .24s;}" +
    "#" + BANNER_ID + " .orvane-update-action.is-progress.is-indeterminate::before{width:42%;" +
    "animation:orvaneUpdateProgress 1.1s linear infinite;}" +
    "@keyframes orvaneUpdateProgress{from{transform:translateX(-110%);}to{transform:translateX(270%);}}" +
    "@media (max-width:620px){#" + BANNER_ID + "{top:16px;width:calc(100vw - 24px);}" +
    "#" + BANNER_ID + " .orvane-update-action{min-width:108px;padding:0 14px;}}";

  function ensureStyle() {
    if (document.getElementById(STYLE_ID)) return;
    var style = document.createElement("style");
    style.id = STYLE_ID;
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
  }

  function parts(banner) {
    return {
      title: banner.querySelector(".orvane-update-title"),
      sub: banner.querySelector(".orvane-update-sub"),
      button: banner.querySelector(".orvane-update-action"),
      label: banner.querySelector(".orvane-update-action-label"),
    };
  }

  function startProgress(button, indeterminate) {
    button.classList.add("is-progress");
    if (indeterminate) button.classList.add("is-indeterminate");
    else button.classList.remove("is-indeterminate");
  }

  function setProgress(button, percent) {
    button.classList.remove("is-indeterminate");
    button.style.setProperty("--orvane-update-progress", percent + "%");
  }

  function clearProgress(button) {
    button.classList.remove("is-progress");
    button.classList.remove("is-indeterminate");
    button.style.removeProperty("--orvane-update-progress");
  }

  function onProgress(p, payload) {
    payload = payload || {};
    if (payload.stage === "installing") {
      p.label.textContent = "Установка...";
      startProgress(p.button, false);
      setProgress(p.button, 100);
      p.sub.textContent = "Orvane перезапустится автоматически";
    } else if (typeof payload.total === "number" && payload.total > 0) {
      var percent = Math.round((payload.downloaded / payload.total) * 100);
      percent = Math.max(0, Math.min(100, percent));
      p.label.textContent = percent + "%";
      startProgress(p.button, false);
      setProgress(p.button, percent);
      p.sub.textContent = "Загрузка обновления";
    } else {
      p.label.textContent = "Загрузка...";
      startProgress(p.button, true);
      p.sub.textContent = "Получение новой версии";
    }
  }

  async function install(banner) {
    var p = parts(banner);
    p.button.disabled = true;
    p.label.textContent = "Подготовка...";
    startProgress(p.button, true);
    p.sub.textContent = "Подключение к серверу обновлений";
    var unlisten = null;
    try {
      var listen = eventListen();
      if (listen) {
        unlisten = await listen(PROGRESS_EVENT, function (event) {
          onProgress(p, event && event.payload);
        });
      }
      var invoke = bridgeInvoke();
      if (!invoke) throw new Error("Desktop bridge is unavailable");
      await invoke("desktop_install_update", {});
    } catch (error) {
      console.warn("[Orvane] update install failed:", error);
      p.button.disabled = false;
      p.label.textContent = "Повторить";
      clearProgress(p.button);
      p.sub.textContent = "Не удалось установить обновление";
    } finally {
      if (typeof unlisten === "function") {
        try {
          unlisten();
        } catch (e) {}
      }
    }
  }

  function showBanner(info) {
    if (!isAppPage() || !info || !info.version) return;
    writeCache(info);
    var headline = "Доступна версия " + info.version;
    var existing = document.getElementById(BANNER_ID);
    if (existing) {
      parts(existing).title.textContent = headline;
      return;
    }
    ensureStyle();
    var banner = document.createElement("section");
    banner.id = BANNER_ID;
    banner.setAttribute("role", "status");
    var copy = document.createElement("div");
    copy.className = "orvane-update-copy";
    var title = document.createElement("span");
    title.className = "orvane-update-title";
    title.textContent = headline;
    var sub = document.createElement("span");
    sub.className = "orvane-update-sub";
    copy.appendChild(title);
    copy.appendChild(sub);
    var button = document.createElement("button");
    button.type = "button";
    button.className = "orvane-update-action";
    var label = document.createElement("span");
    label.className = "orvane-update-action-label";
    label.textContent = "Обновить";
    button.appendChild(label);
    button.addEventListener("click", function () {
      install(banner);
    });
    banner.appendChild(copy);
    banner.appendChild(button);
    document.body.appendChild(banner);
  }

  function hideBanner() {
    clearCache();
    var banner = document.getElementById(BANNER_ID);
    if (banner) banner.remove();
  }

  function applyAnswer(info) {
    if (info) showBanner(info);
    else hideBanner();
  }

  window.OrvaneDesktopUpdater = {
    check: async function () {
      var invoke = bridgeInvoke();
      if (!invoke) return null;
      var info = await invoke("desktop_check_for_update", {});
      applyAnswer(info);
      return info;
    },
  };

  function scheduledCheck() {
    var invoke = bridgeInvoke();
    if (!isAppPage() || !invoke) return;
    invoke("desktop_check_for_update", {}).then(applyAnswer, function (error) {
      console.warn("[Orvane] update check failed:", error);
    });
  }

  function start() {
    if (!isAppPage()) return;
    var cached = readCache();
    if (cached) showBanner(cached);
    setTimeout(scheduledCheck, FIRST_CHECK_DELAY_MS);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start, { once: true });
  } else {
    start();
  }
})();
