// The weather. The Sky object holds what every player's game shows; each
// write to it is sent to all players at once.

const WEATHER_CHANGE_MS = 300000;  // five minutes

// Lightning comes with the rain.
function setWeather(kind) {
  Sky.weather = kind;
  Sky.renderLightning = kind == WEATHER_RAIN;
}

// Rain and snow take turns.
function changeWeather() {
  setWeather(Sky.weather == WEATHER_RAIN ? WEATHER_SNOW : WEATHER_RAIN);
  announce(Sky.weather == WEATHER_RAIN ? "Clouds gather: rain is coming." : "It turns cold: snow is coming.");
}

// setTimer(function, interval in ms, how many times; 0 = until killed)
// returns the timer's id, which killTimer takes.
local weatherTimer = setTimer(changeWeather, WEATHER_CHANGE_MS, 0);

// "/weather rain" or "/weather snow" holds that weather; "/weather auto"
// lets the timer change it again.
commands.weather <- function(pid, params) {
  if (params == "rain" || params == "snow") {
    killTimer(weatherTimer);
    weatherTimer = -1;
    setWeather(params == "rain" ? WEATHER_RAIN : WEATHER_SNOW);
    announce(getPlayerName(pid) + " called for " + params + ".");
  } else if (params == "auto") {
    if (weatherTimer == -1)
      weatherTimer = setTimer(changeWeather, WEATHER_CHANGE_MS, 0);
    tell(pid, "The weather changes by itself again.");
  } else {
    tell(pid, "It is " + (Sky.weather == WEATHER_RAIN ? "rain" : "snow") + " weather. /weather rain|snow|auto");
  }
};
