// Offline search over the help file: QUIB_INDEX (search-index.js) lists
// [name, link, about] for every method, constant, recipe, section of the
// text pages and error text.
(function () {
  "use strict";
  var input = document.getElementById("search");
  var list = document.getElementById("search-results");
  if (!input || !list || typeof QUIB_INDEX === "undefined") return;
  var LIMIT = 40;

  // Every word of the query must appear in the entry's name or in what
  // it is about ("upload file" finds the upload recipes).
  function matches(query) {
    var q = query.toLowerCase();
    var words = q.split(/\s+/).filter(function (w) { return w.length > 0; });
    var exact = [], starts = [], within = [];
    for (var i = 0; i < QUIB_INDEX.length; i++) {
      var entry = QUIB_INDEX[i];
      var name = entry[0].toLowerCase();
      var about = entry[2].toLowerCase();
      if (name === q) { exact.push(entry); continue; }
      if (name.indexOf(q) === 0) { starts.push(entry); continue; }
      var all = true;
      for (var w = 0; w < words.length && all; w++) {
        all = name.indexOf(words[w]) >= 0 || about.indexOf(words[w]) >= 0;
      }
      if (all) within.push(entry);
    }
    // Within the rest: recipes and sections (whose names are sentences)
    // that name the query first, as they answer "how do I"; then a match
    // at a word start (setopt_timeout for "timeout"), the whole query in
    // the name, shorter names.
    function rank(entry) {
      var name = entry[0].toLowerCase(), at = name.indexOf(q);
      if (at >= 0 && name.indexOf(" ") >= 0) return name.length - 3000;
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
