// Offline search over the help file: QUIB_INDEX (search-index.js) lists
// [name, link, about] for every method, constant and error text.
(function () {
  "use strict";
  var input = document.getElementById("search");
  var list = document.getElementById("search-results");
  if (!input || !list || typeof QUIB_INDEX === "undefined") return;
  var LIMIT = 40;

  function matches(query) {
    var q = query.toLowerCase();
    var exact = [], starts = [], within = [];
    for (var i = 0; i < QUIB_INDEX.length; i++) {
      var entry = QUIB_INDEX[i];
      var name = entry[0].toLowerCase();
      if (name === q) exact.push(entry);
      else if (name.indexOf(q) === 0) starts.push(entry);
      else if (name.indexOf(q) >= 0 || entry[2].toLowerCase().indexOf(q) >= 0) within.push(entry);
    }
    // Within the rest, a match at a word start (setopt_timeout for
    // "timeout") and shorter names come first.
    function rank(entry) {
      var name = entry[0].toLowerCase(), at = name.indexOf(q);
      return (at > 0 && name.charAt(at - 1) === "_" ? 0 : 1000) + (at < 0 ? 500 : 0) + name.length;
    }
    within.sort(function (a, b) { return rank(a) - rank(b); });
    return exact.concat(starts, within).slice(0, LIMIT);
  }

  function show(results) {
    while (list.firstChild) list.removeChild(list.firstChild);
    for (var i = 0; i < results.length; i++) {
      var item = document.createElement("li");
      var link = document.createElement("a");
      link.href = results[i][1];
      link.textContent = results[i][0];
      var about = document.createElement("span");
      about.textContent = " " + results[i][2];
      item.appendChild(link);
      item.appendChild(about);
      list.appendChild(item);
    }
    list.className = results.length ? "open" : "";
  }

  function update() {
    var query = input.value.trim();
    show(query.length ? matches(query) : []);
  }

  input.addEventListener("input", update);
  input.addEventListener("keydown", function (event) {
    if (event.key === "Enter") {
      var first = list.querySelector("a");
      if (first) window.location.href = first.href;
    } else if (event.key === "Escape") {
      input.value = "";
      update();
    }
  });
  // index.html?q=setopt_url opens with that search done.
  var query = /[?&]q=([^&]*)/.exec(window.location.search);
  if (query) {
    input.value = decodeURIComponent(query[1].replace(/\+/g, " "));
    update();
  }
})();
