// The word of a finished download, run in the page that downloaded it with the detail d: {id, name, ok,
// lang}. The page hears "murmurly-download" first; when it cancels the event it shows its own notice.
(d) => {
  if (!window.dispatchEvent(new CustomEvent("murmurly-download", { detail: d, cancelable: true }))) return;
  const words = {
    ru: ["Файл скачан", "Не удалось скачать файл", "Показать в Finder", "Закрыть"],
    en: ["File downloaded", "Couldn’t download the file", "Show in Finder", "Close"],
    de: ["Datei geladen", "Datei konnte nicht geladen werden", "Im Finder zeigen", "Schließen"],
    fr: ["Fichier téléchargé", "Impossible de télécharger le fichier", "Afficher dans le Finder", "Fermer"],
  };
  const pageLang = (document.documentElement.getAttribute("lang") || d.lang || "").slice(0, 2);
  const [done, failed, show, close] = words[pageLang] || words[d.lang] || words.en;

  let host = document.querySelector("murmurly-downloads");
  if (!host) {
    if (!customElements.get("murmurly-downloads")) customElements.define("murmurly-downloads", class extends HTMLElement {});
    host = document.createElement("murmurly-downloads");
    const root = host.attachShadow({ mode: "open" });
    const style = document.createElement("style");
    style.textContent = `
:host { all: initial; }
ol { position: fixed; right: 16px; bottom: 16px; z-index: 2147483647; display: flex; flex-direction: column;
  gap: 8px; margin: 0; padding: 0; list-style: none;
  font: 13px/1.25 var(--font-sans, system-ui, -apple-system, sans-serif); }
li { display: grid; grid-template-columns: auto 1fr auto; align-items: center; gap: 4px 10px;
  width: var(--toast-w, 24rem); max-width: calc(100vw - 32px); box-sizing: border-box;
  padding: var(--toast-pad, 12px); border-radius: var(--toast-radius, 12px);
  background: var(--popover, #fff); color: var(--toast-fg, #1d1d1f);
  box-shadow: var(--shadow-toast, 0 8px 24px rgba(0, 0, 0, 0.16), 0 1px 3px rgba(0, 0, 0, 0.12));
  animation: murmurly-in 0.2s ease-out; }
@keyframes murmurly-in { from { opacity: 0; transform: translateY(8px); } }
svg { grid-row: span 2; width: 20px; height: 20px; }
b { font-weight: 600; }
.name { grid-column: 2; color: var(--toast-muted, #6e6e73); overflow: hidden; text-overflow: ellipsis;
  white-space: nowrap; }
.close { grid-column: 3; grid-row: 1; border: 0; background: none; color: inherit; cursor: pointer; }
.show { grid-column: 2; justify-self: start; border: 0; border-radius: 999px; padding: 3px 10px;
  background: var(--secondary, #f0f0f2); color: inherit; font: inherit; cursor: pointer; }`;
    const list = document.createElement("ol");
    list.setAttribute("role", "status");
    list.setAttribute("aria-live", "polite");
    root.append(style, list);
    (document.body || document.documentElement).appendChild(host);
  }
  const list = host.shadowRoot.querySelector("ol");

  const notice = document.createElement("li");
  const icon = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  icon.setAttribute("viewBox", "0 0 20 20");
  icon.setAttribute("fill", "none");
  icon.setAttribute("stroke-width", "1.6");
  icon.setAttribute("stroke-linecap", "round");
  icon.setAttribute("stroke", d.ok ? "var(--success, #26a544)" : "var(--destructive, #e5484d)");
  icon.innerHTML = d.ok
    ? '<circle cx="10" cy="10" r="8.2"/><path d="M6.2 10.3l2.6 2.6 5-5.4"/>'
    : '<circle cx="10" cy="10" r="8.2"/><path d="M7.2 7.2l5.6 5.6M12.8 7.2l-5.6 5.6"/>';
  const title = document.createElement("b");
  title.textContent = d.ok ? done : failed;
  const dismiss = document.createElement("button");
  dismiss.className = "close";
  dismiss.textContent = "✕";
  dismiss.setAttribute("aria-label", close);
  dismiss.addEventListener("click", () => notice.remove());
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = d.name;
  notice.append(icon, title, dismiss, name);

  const shell = window.__murmurlyShell;
  if (d.ok && d.id && shell && typeof shell.invoke === "function") {
    const reveal = document.createElement("button");
    reveal.className = "show";
    reveal.textContent = show;
    reveal.addEventListener("click", () => {
      shell.invoke("download_reveal", { id: d.id }).catch(() => {});
      notice.remove();
    });
    notice.append(reveal);
  }

  let timer = setTimeout(() => notice.remove(), 6000);
  notice.addEventListener("mouseenter", () => clearTimeout(timer));
  notice.addEventListener("mouseleave", () => {
    clearTimeout(timer);
    timer = setTimeout(() => notice.remove(), 3000);
  });
  list.appendChild(notice);
  while (list.children.length > 3) list.firstElementChild.remove();
}
